#!/usr/bin/python3
"""One worker of an application's test suite against a sandbox run with --accounts per-key.

Usage: accounts_worker.py URL KEY TAG ROUNDS

Each round resets the worker's account, sends an e-mail, moves the account's clock, scripts a
fault and a fault rule and sees both answer its own requests, and waits for its e-mail to be
delivered. Whatever it sees of the state, the faults, the clock and the journal must be its own:
other workers run the same rounds at the same time with their own keys. Prints what it saw wrong
and exits 1; exits 0 when every round held.
"""

import json
import sys
import urllib.error
import urllib.request

URL, KEY, TAG, ROUNDS = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# The offset this worker's clock is moved by, distinct for each worker.
HOURS = int(TAG.rsplit("-", 1)[1]) + 1


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(URL + path, data=data, method=method)
    request.add_header("Authorization", "Bearer " + KEY)
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            status, headers, text = answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        status, headers, text = error.code, error.headers, error.read()
    change = headers.get("Sandbox-Change")
    try:
        parsed = json.loads(text) if text else None
    except ValueError:
        parsed = text.decode(errors="replace")
    return status, parsed, int(change) if change is not None else None


def expect(condition, what):
    if not condition:
        sys.stderr.write(f"{TAG}: {what}\n")
        sys.exit(1)


def round_of(n):
    status, reset, _ = call("DELETE", "/_sandbox/state")
    expect(status == 200 and reset.get("reset") is True, f"round {n}: reset answered {status} {reset}")
    expect(call("DELETE", "/_sandbox/faults")[0] == 204, f"round {n}: faults not cleared")
    expect(call("DELETE", "/_sandbox/requests")[0] == 204, f"round {n}: journal not cleared")

    # A queued answer for the next request, and a standing rule: both this account's alone.
    status, _, _ = call("POST", "/_sandbox/faults", {"status": 409, "body": json.dumps({"tag": TAG})})
    expect(status == 200, f"round {n}: queuing a fault answered {status}")
    status, body, _ = call("GET", "/domains")
    expect(status == 409 and body == {"tag": TAG}, f"round {n}: the queued fault gave {status} {body}")
    rule = {"match": {"method": "GET", "path": "/topics"}, "times": 1, "status": 418,
            "body": json.dumps({"tag": TAG, "round": n})}
    expect(call("POST", "/_sandbox/faults", rule)[0] == 200, f"round {n}: adding a rule failed")
    status, rules, _ = call("GET", "/_sandbox/faults")
    expect(status == 200 and rules["pending"] == 0 and len(rules["data"]) == 1
           and json.loads(rules["data"][0]["body"]) == {"tag": TAG, "round": n},
           f"round {n}: the fault rules are {rules}")
    status, body, _ = call("GET", "/topics")
    expect(status == 418 and body == {"tag": TAG, "round": n}, f"round {n}: the rule gave {status} {body}")
    status, body, _ = call("GET", "/topics")
    expect(status == 200, f"round {n}: a rule for once fired again ({status} {body})")

    subject = f"{TAG} round {n}"
    status, sent, after = call("POST", "/emails", {"from": "app@example.com", "to": f"{TAG}@example.com",
                                                   "subject": subject, "text": "hello"})
    expect(status == 200 and after is not None, f"round {n}: sending answered {status} {sent}")
    email = sent["id"]

    status, clock, _ = call("POST", "/_sandbox/clock", {"advance_seconds": HOURS * 3600})
    expect(status == 200, f"round {n}: moving the clock answered {status} {clock}")
    status, clock, _ = call("GET", "/_sandbox/clock")
    expect(clock["offset_seconds"] == HOURS * 3600, f"round {n}: the clock is {clock}")

    status, found, _ = call("GET", f"/_sandbox/wait?event=email.delivered&email_id={email}&after={after}&timeout=20")
    expect(status == 200 and email in json.dumps(found), f"round {n}: waiting answered {status} {found}")

    status, listed, _ = call("GET", "/_sandbox/emails?box=sent")
    subjects = [row["subject"] for row in listed["data"]]
    expect(subjects == [subject], f"round {n}: the sent e-mails are {subjects}")
    status, events, _ = call("GET", f"/_sandbox/emails/{email}/events")
    expect(status == 200, f"round {n}: the e-mail's events answered {status} {events}")

    # Nothing else moves this account now: two reads carry the same counter.
    _, _, first = call("GET", "/_sandbox/clock")
    _, _, second = call("GET", "/_sandbox/emails?box=sent")
    expect(first == second, f"round {n}: the counter moved from {first} to {second} without this worker")

    status, journal, _ = call("GET", "/_sandbox/requests")
    shown = {entry["headers"].get("Authorization", "") for entry in journal}
    expect(len(journal) == 4 and all(value.endswith(KEY[-4:]) for value in shown),
           f"round {n}: the journal holds {len(journal)} requests with keys {shown}")
    subjects = [json.loads(entry["body"]).get("subject") for entry in journal if entry["path"] == "/emails"]
    expect(subjects == [subject], f"round {n}: the journal's e-mails are {subjects}")


for n in range(ROUNDS):
    round_of(n)
