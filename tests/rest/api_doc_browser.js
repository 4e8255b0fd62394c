// Loads the gateway's documentation page in Debian's chromium (headless, driven by
// puppeteer-core), waits until Swagger UI has rendered the operations from /api/swagger.json,
// signs in through the page's form, tries one call from the page, writes "Zo\u00eb" into a zone's
// description through a PUT from the page (Swagger UI sends UTF-8 without a charset) and reads
// it back, and saves a screenshot.
//   node api_doc_browser.js <page url> <screenshot file> <login name> <password>
const puppeteer = require("puppeteer-core");

async function main() {
  const [url, screenshot, loginName, password] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 1280, height: 3000});
    const failures = [];
    page.on("pageerror", (error) => failures.push(error.message));
    await page.goto(url, {waitUntil: "networkidle0", timeout: 60000});
    // Swagger UI renders the collections one after another.
    await page.waitForFunction(() => document.querySelectorAll(".opblock-tag").length >= 25,
                               {timeout: 90000});
    const title = await page.$eval(".info .title", (node) => node.textContent);
    const tags = await page.$$eval(".opblock-tag", (nodes) => nodes.map((n) => n.textContent));
    if (!title.includes("Zelmora REST API")) throw new Error(`title: ${title}`);
    if (tags.length < 25) throw new Error(`only ${tags.length} collections: ${tags}`);
    // Unfold the DNS zones and list their operations.
    await page.click("#operations-tag-dnsZones");
    await page.waitForSelector("#operations-tag-dnsZones ~ div .opblock", {timeout: 30000});
    const operations = await page.$$eval(".opblock .opblock-summary-path",
                                         (nodes) => nodes.map((n) => n.textContent));
    for (const path of ["/dnsZones", "/dnsZones/{dnsZoneRef}", "/dnsZones/{dnsZoneRef}/dnsRecords"])
      if (!operations.some((text) => text.replace(/\u200b/g, "") === path))
        throw new Error(`${path} not listed: ${operations}`);

    console.log(`rendered: ${tags.length} collections, ${operations.length} operations of dnsZones`);

    // Sign in with the page's form, then try GET /dnsZones from the page.
    await page.type("#loginName", loginName);
    await page.type("#password", password);
    await page.click("#login");
    await page.waitForFunction(
        () => document.getElementById("state").textContent === "Signed in", {timeout: 30000});
    const status = await page.evaluate(async () => {
      const response = await window.ui.fn.execute({
        spec: window.ui.specSelectors.specJson().toJS(), pathName: "/dnsZones", method: "get",
        parameters: {limit: 1},
        requestInterceptor: window.ui.getConfigs().requestInterceptor,
      });
      return response.status;
    });
    if (status !== 200) throw new Error(`GET /dnsZones from the page: ${status}`);

    const written = await page.evaluate(async () => {
      const spec = window.ui.specSelectors.specJson().toJS();
      const requestInterceptor = window.ui.getConfigs().requestInterceptor;
      const pathName = "/dnsZones/{dnsZoneRef}";
      const put = await window.ui.fn.execute({
        spec, pathName, method: "put", requestContentType: "application/json",
        parameters: {dnsZoneRef: "corp.example.com.",
                     body: {properties: {description: "Zo\u00eb"}}},
        requestInterceptor,
      });
      const get = await window.ui.fn.execute({
        spec, pathName, method: "get", parameters: {dnsZoneRef: "corp.example.com."},
        requestInterceptor,
      });
      return {put: put.status, get: get.status, description: get.body.result.dnsZone.description};
    });
    if (written.put !== 204 || written.get !== 200 || written.description !== "Zo\u00eb")
      throw new Error(`PUT and GET of "Zo\u00eb" from the page: ${JSON.stringify(written)}`);
    if (failures.length) throw new Error(`page errors: ${failures.join("; ")}`);
    await page.screenshot({path: screenshot});
    console.log(`operations: ${operations.length} of dnsZones, collections: ${tags.length}, ` +
                `signed-in call: ${status}, written and read back: ${written.description}`);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.message || error);
  process.exit(1);
});
