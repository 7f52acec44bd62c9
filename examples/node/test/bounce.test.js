const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { App } = require("../app");
const { account } = require("./sandbox");

const sandbox = account();
const app = new App({ apiUrl: sandbox.apiUrl, apiKey: sandbox.apiKey });
// A label after "+" keeps this file's mail apart; the simulator bounces it all the same.
const bouncing = "bounce+node@simulator.kestro.test";

before(async () => {
  await app.listen();
  await app.registerWebhook();
});
after(() => app.close());

test("a bounce reported by a signed webhook is recorded, and the address not mailed again", async () => {
  const since = await sandbox.change();
  await app.signUp(bouncing);

  await sandbox.wait({ delivery: "succeeded", event: "email.bounced", after: since });
  assert.match(app.bounces.get(bouncing), /./);
  await assert.rejects(app.signUp(bouncing), /bounced/);
});

test("a webhook without a valid signature is refused and changes nothing", async () => {
  const forged = JSON.stringify({ type: "email.bounced", data: { to: ["ada@example.com"], bounce: { message: "x" } } });
  const res = await fetch(app.webhookUrl, {
    method: "POST",
    headers: {
      "webhook-id": "msg_forged",
      "webhook-timestamp": String(Math.floor(Date.now() / 1000)),
      "webhook-signature": `v1,${Buffer.from("not the signature").toString("base64")}`,
    },
    body: forged,
  });
  assert.equal(res.status, 400);
  assert.equal(app.bounces.has("ada@example.com"), false);
});
