const { test, afterEach } = require("node:test");
const assert = require("node:assert/strict");
const { App } = require("../app");
const { account } = require("./sandbox");

const sandbox = account();
const app = new App({ apiUrl: sandbox.apiUrl, apiKey: sandbox.apiKey, retryDelayMs: 10 });
const sends = { match: { method: "POST", path: "/emails" } };

afterEach(() => sandbox.clearFaults());

test("a send that fails with a server error is tried again and goes out once", async () => {
  await sandbox.addFault({ ...sends, times: 1, status: 500 });
  const since = await sandbox.change();
  const { welcomeId } = await app.signUp("alan@example.com");

  assert.equal((await sandbox.faults())[0].fired, 1);
  const { email } = await sandbox.wait({ to: "alan@example.com", subject: "Welcome", after: since });
  assert.equal(email.id, welcomeId);
  const welcomes = await sandbox.api("GET", "/emails");
  assert.equal(welcomes.data.filter((e) => e.subject.startsWith("Welcome") && e.to.includes("alan@example.com")).length, 1);
});

test("a send that keeps failing gives up after three attempts", async () => {
  await sandbox.addFault({ ...sends, times: 5, status: 503 });
  await assert.rejects(app.signUp("edsger@example.com"), { status: 503 });
  assert.equal((await sandbox.faults())[0].fired, 3);
});
