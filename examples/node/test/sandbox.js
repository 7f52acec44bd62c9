// The sandbox as a test file sees it. `kestro-sandbox exec --accounts per-key` gives each API key
// an account of its own (its e-mails, webhooks, clock and faults), so every test file signs in
// with a fresh key and the files can run side by side.
const crypto = require("node:crypto");
const assert = require("node:assert/strict");

function account() {
  const url = process.env.KESTRO_SANDBOX_URL;
  assert.ok(url, "run the tests with: kestro-sandbox exec --accounts per-key -- node --test ...");
  const apiKey = `test-${crypto.randomBytes(8).toString("hex")}`;

  async function call(method, path, body) {
    const res = await fetch(url + path, {
      method,
      headers: { Authorization: `Bearer ${apiKey}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    assert.ok(res.ok, `${method} ${path}: HTTP ${res.status} ${text}`);
    return { json: text ? JSON.parse(text) : null, change: res.headers.get("sandbox-change") };
  }

  return {
    apiUrl: url,
    apiKey,
    api: async (method, path, body) => (await call(method, path, body)).json,
    // The change counter: read it before acting, then wait for what came after it.
    change: async () => (await call("GET", "/_sandbox/state")).change,
    wait: async (query) => (await call("GET", `/_sandbox/wait?${new URLSearchParams(query)}`)).json,
    advanceClock: (seconds) => call("POST", "/_sandbox/clock", { advance_seconds: seconds }),
    addFault: (rule) => call("POST", "/_sandbox/faults", [rule]),
    faults: async () => (await call("GET", "/_sandbox/faults")).json.data,
    clearFaults: () => call("DELETE", "/_sandbox/faults"),
  };
}

module.exports = { account };
