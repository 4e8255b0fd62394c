// Calls the gateway's API from a page of another origin in Debian's chromium (headless, driven
// by puppeteer-core): a plain GET and a JSON POST that needs a pre-flight. The browser hands
// the replies to the page only when the gateway allows the page's origin; prints what the page
// read as one JSON line.
//   node cors_browser.js <page url> <API base url> <session id>
const puppeteer = require("puppeteer-core");

async function main() {
  const [pageUrl, api, session] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    const page = await browser.newPage();
    await page.goto(pageUrl, {waitUntil: "load", timeout: 60000});
    const outcome = await page.evaluate(async (api, session) => {
      const read = async (promise) => {
        try {
          const response = await promise;
          return {status: response.status, type: response.headers.get("content-type"),
                  body: await response.json()};
        } catch (error) {
          return {error: String(error)};
        }
      };
      const query = `?session=${encodeURIComponent(session)}`;
      return {
        origin: window.location.origin,
        get: await read(fetch(`${api}dnsZones${query}&limit=1`)),
        post: await read(fetch(`${api}command/GetDNSZones${query}`, {
          method: "POST",
          headers: {"Content-Type": "application/json"},
          body: JSON.stringify({filter: "corp"}),
        })),
      };
    }, api, session);
    console.log(JSON.stringify(outcome));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.message || error);
  process.exit(1);
});
