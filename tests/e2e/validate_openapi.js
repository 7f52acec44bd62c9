// Validates an OpenAPI document read on standard input with @apidevtools/swagger-parser from the
// npm registry: prints "ok", or the validator's refusal.
const SwaggerParser = require("@apidevtools/swagger-parser");

let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", async () => {
  try {
    await SwaggerParser.validate(JSON.parse(input));
    console.log("ok");
  } catch (error) {
    console.log(error.message);
  }
});
