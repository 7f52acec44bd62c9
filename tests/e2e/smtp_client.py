"""SMTP clients the sandbox's tests drive: Python's smtplib, as applications use it, and a raw
socket for what no library sends. Reads one JSON plan on standard input, prints one JSON answer.

The listener's address is KESTRO_SANDBOX_SMTP ("127.0.0.1:2525").

  smtplib: {"login": [user, password] | null, "starttls": cafile | null, "sender", "recipients",
            "message": {...} (made with the email package) | "raw": text, "smtputf8": bool}
           -> {"code", "reply"} of DATA (or of the step that refused), "refused": {rcpt: code}
  raw:     {"send": [text, ...]} each sent whole, in order, without waiting for answers
           -> {"replies": [line, ...]} every reply line until the server closed
  injection: {"cafile"}: STARTTLS with a command behind it in the clear, then NOOP and QUIT in TLS
           -> {"starttls": its reply, "replies": [line, ...] inside TLS}
"""
import email.message
import json
import os
import smtplib
import socket
import ssl
import sys


def address():
    host, port = os.environ["KESTRO_SANDBOX_SMTP"].rsplit(":", 1)
    return host, int(port)


def build(plan):
    """A message as a mail library makes it: text, HTML, attachments, inline images."""
    m = email.message.EmailMessage()
    for name, value in plan.get("headers", {}).items():
        m[name] = value
    m.set_content(plan.get("text", ""))
    if "html" in plan:
        m.add_alternative(plan["html"], subtype="html")
    for inline in plan.get("inline", []):
        html = m.get_payload()[1]
        html.add_related(inline["content"].encode(), maintype="image", subtype="png", cid="<" + inline["cid"] + ">")
    for a in plan.get("attachments", []):
        data = a["content"].encode() * a.get("repeat", 1)
        maintype, subtype = a["type"].split("/")
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=a["filename"])
    return m.as_bytes(policy=m.policy.clone(linesep="\r\n"))


def with_smtplib(plan):
    s = smtplib.SMTP(*address(), timeout=30)
    answer = {}
    try:
        s.ehlo()
        if plan.get("starttls"):
            s.starttls(context=ssl.create_default_context(cafile=plan["starttls"]))
            s.ehlo()
        if plan.get("login"):
            s.login(*plan["login"])
        data = build(plan["message"]) if "message" in plan else plan["raw"].encode("utf-8", "surrogateescape")
        options = ["SMTPUTF8", "BODY=8BITMIME"] if plan.get("smtputf8") else []
        options.append("SIZE=%d" % len(data))
        code, reply = s.mail(plan["sender"], options)
        if code != 250:
            return {"code": code, "reply": reply.decode()}
        refused = {}
        for r in plan["recipients"]:
            code, reply = s.rcpt(r)
            if code != 250:
                refused[r] = code
        answer["refused"] = refused
        code, reply = s.data(data)
        answer.update(code=code, reply=reply.decode())
        s.quit()
    except smtplib.SMTPResponseException as e:
        answer.update(code=e.smtp_code, reply=e.smtp_error.decode(errors="replace"))
    except smtplib.SMTPServerDisconnected as e:
        answer.update(code=0, reply="disconnected: %s" % e)
    finally:
        s.close()
    return answer


def raw(plan):
    sock = socket.create_connection(address(), timeout=10)
    received = b""
    try:
        for chunk in plan["send"]:
            sock.sendall(chunk.encode("utf-8", "surrogateescape"))
    except OSError:
        pass  # the server may close while we still send; what it answered is read below
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            received += data
    except OSError:
        pass
    sock.close()
    return {"replies": received.decode("utf-8", "replace").split("\r\n")[:-1]}


def injection(plan):
    """STARTTLS with a command after it in the same packet, as someone in between would add one:
    the replies inside TLS must answer only what was sent inside it."""
    sock = socket.create_connection(address(), timeout=10)
    replies = sock.makefile("rb")
    replies.readline()  # greeting
    sock.sendall(b"EHLO x\r\n")
    while not replies.readline().startswith(b"250 "):
        pass
    sock.sendall(b"STARTTLS\r\nRSET\r\n")
    started = replies.readline().decode().rstrip("\r\n")
    secure = ssl.create_default_context(cafile=plan["cafile"]).wrap_socket(sock, server_hostname="127.0.0.1")
    secure.sendall(b"NOOP\r\nQUIT\r\n")
    received = b""
    while True:
        data = secure.recv(65536)
        if not data:
            break
        received += data
    return {"starttls": started, "replies": received.decode().split("\r\n")[:-1]}


if __name__ == "__main__":
    plan = json.load(sys.stdin)
    result = {"smtplib": with_smtplib, "raw": raw, "injection": injection}[sys.argv[1]](plan)
    print(json.dumps(result))
