const { test } = require("node:test");
const assert = require("node:assert/strict");
const { App } = require("../app");
const { account } = require("./sandbox");

const sandbox = account();
const app = new App({ apiUrl: sandbox.apiUrl, apiKey: sandbox.apiKey });

test("the welcome e-mail's link signs the new user in, once", async () => {
  const since = await sandbox.change();
  await app.signUp("ada@example.com");

  const { email } = await sandbox.wait({ to: "ada@example.com", subject: "Welcome", after: since });
  const link = new URL(email.links.find((href) => href.includes("/sign-in")));
  assert.equal(app.signIn(link.searchParams.get("token")), "ada@example.com");
  assert.equal(app.signIn(link.searchParams.get("token")), null);
});
