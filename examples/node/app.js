// A small application that mails through the platform: a sign-up gets a welcome e-mail with a
// one-time sign-in link and a follow-up a day later; an address that bounces is recorded from the
// platform's signed webhooks and not mailed again.
const crypto = require("node:crypto");
const http = require("node:http");
const { Webhook } = require("standardwebhooks");

const kFrom = "Example App <hello@app.example.com>";
const kAttempts = 3;

class App {
  constructor({ apiUrl, apiKey, siteUrl = "https://app.example.com", retryDelayMs = 100 }) {
    this.apiUrl = apiUrl;
    this.apiKey = apiKey;
    this.siteUrl = siteUrl;
    this.retryDelayMs = retryDelayMs;
    this.tokens = new Map(); // sign-in token -> address
    this.bounces = new Map(); // address -> the bounce's message
    this.server = http.createServer((req, res) => this.receive(req, res));
  }

  // The webhook endpoint listens on a free port of the loopback address.
  async listen() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.webhookUrl = `http://127.0.0.1:${this.server.address().port}/webhooks`;
  }

  close() {
    return new Promise((resolve) => this.server.close(resolve));
  }

  async registerWebhook() {
    const webhook = await this.api("POST", "/webhooks", { endpoint: this.webhookUrl, events: ["email.bounced"] });
    this.hook = new Webhook(webhook.signing_secret);
  }

  async signUp(address) {
    if (this.bounces.has(address)) throw new Error(`${address} bounced before`);
    const token = crypto.randomBytes(16).toString("hex");
    this.tokens.set(token, address);
    const link = `${this.siteUrl}/sign-in?token=${token}`;
    const welcome = await this.send({
      from: kFrom,
      to: [address],
      subject: "Welcome to Example App",
      html: `<p>Welcome! <a href="${link}">Sign in</a> to get started.</p>`,
      text: `Welcome! Sign in to get started: ${link}`,
    });
    const followUp = await this.send({
      from: kFrom,
      to: [address],
      subject: "How is it going?",
      text: "A day in: reply to this e-mail if anything is unclear.",
      scheduledAt: "in 1 day",
    });
    return { welcomeId: welcome.id, followUpId: followUp.id };
  }

  // The address a sign-in link was sent to; a link works once.
  signIn(token) {
    const address = this.tokens.get(token) ?? null;
    this.tokens.delete(token);
    return address;
  }

  // One e-mail, tried again after a failure the platform may recover from; the idempotency key
  // makes sure that a retry of a send that did get through sends nothing twice.
  async send(email) {
    const key = crypto.randomUUID();
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.api("POST", "/emails", email, { "Idempotency-Key": key });
      } catch (error) {
        const transient = error.status === undefined || error.status === 429 || error.status >= 500;
        if (!transient || attempt === kAttempts) throw error;
        await new Promise((resolve) => setTimeout(resolve, this.retryDelayMs * attempt));
      }
    }
  }

  async api(method, path, body, headers = {}) {
    const res = await fetch(this.apiUrl + path, {
      method,
      headers: { Authorization: `Bearer ${this.apiKey}`, "Content-Type": "application/json", ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw Object.assign(new Error(`${method} ${path}: HTTP ${res.status} ${text}`), { status: res.status });
    return text ? JSON.parse(text) : null;
  }

  receive(req, res) {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      let event;
      try {
        event = this.hook.verify(body, req.headers); // throws on a bad signature or an old timestamp
      } catch {
        res.writeHead(400).end();
        return;
      }
      if (event.type === "email.bounced")
        for (const address of event.data.to) this.bounces.set(address, event.data.bounce.message);
      res.writeHead(204).end();
    });
  }
}

module.exports = { App };
