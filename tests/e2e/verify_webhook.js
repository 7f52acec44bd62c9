// Checks a webhook delivery with the standardwebhooks package from the npm registry: reads
// {"secret", "headers", "body"} on standard input, prints "ok" or the library's refusal.
const { Webhook } = require("standardwebhooks");

let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const { secret, headers, body } = JSON.parse(input);
  try {
    new Webhook(secret).verify(body, headers);
    console.log("ok");
  } catch (error) {
    console.log(error.message);
  }
});
