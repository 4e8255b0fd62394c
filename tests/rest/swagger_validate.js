// Validates the swagger document a running gateway serves with @apidevtools/swagger-parser:
// the Swagger 2.0 schema, the references, and the rules the schema cannot say (path
// parameters, duplicate parameters, one body per operation).
//   node swagger_validate.js <url of swagger.json>
const SwaggerParser = require("@apidevtools/swagger-parser");

async function main() {
  const url = process.argv[2];
  const response = await fetch(url);
  if (response.status !== 200) throw new Error(`${url}: HTTP ${response.status}`);
  const document = await response.json();
  const api = await SwaggerParser.validate(document);
  const operations = Object.values(api.paths).reduce(
      (count, path) => count + Object.keys(path).length, 0);
  console.log(`valid: ${api.info.title} ${api.info.version}, ${Object.keys(api.paths).length} ` +
              `paths, ${operations} operations, ${Object.keys(api.definitions).length} definitions`);
}

main().catch((error) => {
  console.error(error.message || error);
  process.exit(1);
});
