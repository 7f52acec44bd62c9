const { test } = require("node:test");
const assert = require("node:assert/strict");
const { App } = require("../app");
const { account } = require("./sandbox");

const sandbox = account();
const app = new App({ apiUrl: sandbox.apiUrl, apiKey: sandbox.apiKey });

test("the follow-up goes out a day after the sign-up, not before", async () => {
  const { followUpId } = await app.signUp("grace@example.com");

  await sandbox.advanceClock(23 * 3600);
  assert.equal((await sandbox.api("GET", `/emails/${followUpId}`)).last_event, "scheduled");

  const since = await sandbox.change();
  await sandbox.advanceClock(3600);
  const { event } = await sandbox.wait({ event: "email.sent", email_id: followUpId, after: since });
  assert.equal(event.data.subject, "How is it going?");
});
