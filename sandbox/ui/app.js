// The inbox page of kestro-sandbox. Plain DOM code, no library: everything an e-mail holds is
// inserted as text (textContent, Text nodes, attribute values), never parsed as markup; the
// e-mail's HTML goes only to the sandboxed iframe, served by its own route under a strict policy
// that runs none of its scripts.
'use strict';

(() => {
  const PAGE = 50; // rows fetched at a time
  const MAX_ROWS = 1000; // the most a refresh fetches again at once
  const WEBHOOKS_SHOWN = 100; // webhooks fetched for the webhooks tab, worst first
  const DELIVERIES_SHOWN = 10; // and the deliveries of each, worst first

  const $ = (id) => document.getElementById(id);
  const state = {
    view: 'sent', // sent | received | webhooks
    q: '',
    rows: [],
    total: 0,
    hasMore: false,
    selected: null, // id of the selected row
    open: null, // id of the open e-mail
    openData: null,
    webhooksShown: null, // the webhooks tab's data as last drawn
    images: false,
    whole: new Set(), // the open e-mail's raw views shown whole, not cut
    requests: new Map(), // delivery id -> its last request as text, for the views opened
    changes: null,
    marked: false,
    // The account shown, by its id, kept in the page's address (#account=ID) so that a reload
    // shows the same one; null: the default account.
    account: new URLSearchParams(window.location.hash.slice(1)).get('account'),
  };

  // A /_sandbox/ address of the account shown: the page sends no key, so it names the account.
  function withAccount(path) {
    if (!state.account) return path;
    return `${path}${path.includes('?') ? '&' : '?'}account=${encodeURIComponent(state.account)}`;
  }

  // ---- small helpers ----

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (value === null || value === undefined || value === false) continue;
      if (name === 'text') node.textContent = value;
      else if (name === 'class') node.className = value;
      else node.setAttribute(name, value === true ? '' : String(value));
    }
    for (const child of children) if (child !== null && child !== undefined) node.append(child);
    return node;
  }

  // Any stored value as display text.
  function str(value) {
    if (value === null || value === undefined) return '';
    return typeof value === 'string' ? value : JSON.stringify(value);
  }

  function list(value) {
    if (Array.isArray(value)) return value.map(str).join(', ');
    return str(value);
  }

  const timeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
  function when(iso) {
    const date = new Date(iso);
    return Number.isNaN(date.getTime()) ? str(iso) : timeFormat.format(date);
  }

  // A free text of an e-mail as the page draws it: at most MAX_SHOWN characters (a subject of
  // some hundred kilobytes without a space held the page for a minute in layout; the stored JSON
  // keeps the whole), and every character that draws nothing yet changes what the reader sees
  // written out as <U+202E>: bidirectional controls ("Invoice \u202egpj.exe" reads "Invoice
  // exe.jpg"), zero-width characters, and control characters other than tab and line feed: the
  // set the terminal client escapes (src/output/terminal.cpp).
  const MAX_SHOWN = 1000;
  const HIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u061c\u180e\u200b-\u200f\u202a-\u202e\u2060-\u2064\u2066-\u2069\ufeff]/g;

  function clip(text) {
    if (text.length <= MAX_SHOWN) return text;
    let end = 0;
    for (let n = 0; n < MAX_SHOWN && end < text.length; n++) end += text.codePointAt(end) > 0xffff ? 2 : 1;
    return end < text.length ? `${text.slice(0, end)}…` : text;
  }

  function visible(text) {
    return text.replace(HIDDEN, (c) => `<U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}>`);
  }

  function shown(value) {
    return visible(clip(str(value)));
  }

  // The e-mail as stored, still valid JSON, with the same characters written as JSON escapes.
  function storedJson(email) {
    return JSON.stringify(email, null, 2).replace(HIDDEN, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  }

  function count(n, one, many) {
    return `${Number(n).toLocaleString('en-US')} ${n === 1 ? one : many}`;
  }

  // A class name from stored text: only letters, digits, - and _.
  function token(text) {
    return str(text).toLowerCase().replace(/[^a-z0-9_-]/g, '_');
  }

  function tagChips(tags, attrs) {
    const box = el('span', Object.assign({ class: 'tags' }, attrs));
    if (Array.isArray(tags)) {
      for (const tag of tags) {
        const text = tag && typeof tag === 'object' && 'name' in tag ? `${str(tag.name)}: ${str(tag.value)}` : str(tag);
        box.append(el('span', { class: 'tag', text: shown(text) }));
      }
    } else if (tags !== null && tags !== undefined) {
      box.append(el('span', { class: 'tag', text: shown(tags) }));
    }
    return box;
  }

  let noticeTimer = 0;
  function notice(text, isError) {
    const box = $('notice');
    box.textContent = text;
    box.classList.toggle('error', Boolean(isError));
    box.classList.add('shown');
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => box.classList.remove('shown'), isError ? 8000 : 3000);
  }
  const fail = (what) => (error) => notice(`${what}: ${error.message}`, true);

  // ---- redrawing in place ----
  // A redraw builds the new elements and then brings the shown ones into line with them, matched
  // by data-id among siblings (by place where there is none). An element whose item is still
  // shown stays the same node and only what differs in it is written, so a pointer, a focus or a
  // selection on it outlives the live updates, and so does the scroll position.

  function keyOf(node) {
    return node.nodeType === Node.ELEMENT_NODE && node.hasAttribute('data-id') ? node.getAttribute('data-id') : null;
  }

  function morph(live, fresh) {
    if (live.nodeType !== Node.ELEMENT_NODE) {
      if (live.nodeValue !== fresh.nodeValue) live.nodeValue = fresh.nodeValue;
      return;
    }
    for (const name of live.getAttributeNames()) if (!fresh.hasAttribute(name)) live.removeAttribute(name);
    for (const name of fresh.getAttributeNames()) {
      const value = fresh.getAttribute(name);
      if (live.getAttribute(name) !== value) live.setAttribute(name, value);
    }
    patch(live, [...fresh.childNodes]);
  }

  // Makes box's children the nodes `wanted` (new ones, or box's own left as they are).
  function patch(box, wanted) {
    const keyed = new Map();
    for (const node of box.childNodes) {
      const key = keyOf(node);
      if (key !== null && !keyed.has(key)) keyed.set(key, node);
    }
    let at = box.firstChild;
    for (const want of wanted) {
      const key = keyOf(want);
      let node = null;
      if (key !== null) {
        node = keyed.get(key) || null;
        keyed.delete(key);
        if (node && node.nodeName !== want.nodeName) node = null;
      } else if (at && keyOf(at) === null && at.nodeName === want.nodeName) {
        node = at;
      }
      if (!node) {
        box.insertBefore(want, at);
        continue;
      }
      if (node === at) at = at.nextSibling;
      else box.insertBefore(node, at); // moved: only when the order of what stays changed
      if (node !== want) morph(node, want);
    }
    while (at) {
      const next = at.nextSibling;
      at.remove();
      at = next;
    }
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // Every state change goes out as JSON from this page's own origin: the sandbox refuses the rest.
  async function api(method, path, body) {
    const init = { method, cache: 'no-store', headers: {} };
    if (method !== 'GET') {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body || {});
    }
    const response = await fetch(withAccount(`/_sandbox/${path}`), init);
    const text = await response.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch (e) {
      data = null;
    }
    if (!response.ok) {
      const error = new Error((data && data.message) || `HTTP ${response.status}`);
      error.status = response.status;
      throw error;
    }
    return data;
  }

  // ---- the list ----

  function listQuery(extra) {
    const params = new URLSearchParams({ box: state.view, q: state.q });
    for (const [name, value] of Object.entries(extra)) params.set(name, value);
    return `emails?${params}`;
  }

  let listSeq = 0;
  async function loadList(fresh) {
    const seq = ++listSeq;
    const limit = fresh ? PAGE : Math.min(MAX_ROWS, Math.max(PAGE, state.rows.length));
    const data = await api('GET', listQuery({ limit }));
    if (seq !== listSeq) return; // a newer load has started meanwhile
    state.rows = data.data;
    state.total = data.total;
    state.hasMore = data.has_more;
    renderList();
  }

  let loadingMore = null;
  function loadMore() {
    if (!loadingMore) loadingMore = loadNextPage().finally(() => (loadingMore = null));
    return loadingMore;
  }

  async function loadNextPage() {
    const last = state.rows[state.rows.length - 1];
    if (!last || !state.hasMore) return;
    const seq = ++listSeq;
    let data;
    try {
      data = await api('GET', listQuery({ limit: PAGE, after: last.id }));
    } catch (error) {
      if (error.status === 422) return loadList(true); // the cursor went away with a reset
      throw error;
    }
    if (seq !== listSeq) return;
    state.rows = state.rows.concat(data.data);
    state.total = data.total;
    state.hasMore = data.has_more;
    renderList();
  }

  function rowElement(email, tabbable) {
    const selected = email.id === state.selected;
    return el(
      'li',
      {
        role: 'option',
        'data-testid': 'email-row',
        'data-id': email.id,
        'aria-selected': String(selected),
        tabindex: tabbable ? 0 : -1,
        class: email.id === state.open ? 'row open' : 'row',
      },
      el('span', { class: 'subject', 'data-testid': 'subject', text: shown(email.subject) || '(no subject)' }),
      el('time', { class: 'time', 'data-testid': 'time', datetime: str(email.created_at), text: when(email.created_at) }),
      el(
        'span',
        { class: 'who' },
        el('span', { 'data-testid': 'from', text: shown(email.from) }),
        el('span', { class: 'arrow', 'aria-hidden': 'true', text: ' → ' }),
        el('span', { 'data-testid': 'to', text: shown(list(email.to)) }),
      ),
      el('span', {
        class: `badge ev-${token(email.last_event)}`,
        'data-testid': 'last-event',
        text: str(email.last_event),
      }),
      tagChips(email.tags, { 'data-testid': 'tags' }),
    );
  }

  // What each shown row was drawn from: a row whose e-mail and state did not change is left alone.
  const rowDrawn = new WeakMap();

  function renderList() {
    const rows = $('rows');
    const focused = document.activeElement;
    if (state.selected && !state.rows.some((r) => r.id === state.selected)) state.selected = null;
    const shownRows = new Map();
    for (const row of rows.children) shownRows.set(row.dataset.id, row);
    const looks = [];
    const wanted = state.rows.map((email, at) => {
      // Keyboard users need one row they can tab to.
      const tabbable = email.id === state.selected || (!state.selected && at === 0);
      const look = JSON.stringify([email, state.selected === email.id, state.open === email.id, tabbable]);
      looks.push(look);
      const row = shownRows.get(email.id);
      return row && rowDrawn.get(row) === look ? row : rowElement(email, tabbable);
    });
    patch(rows, wanted);
    [...rows.children].forEach((row, at) => rowDrawn.set(row, looks[at]));
    if (focused && focused !== document.activeElement && focused.dataset && focused.dataset.id) {
      const again = rowById(focused.dataset.id); // a row moved in the list lost the focus
      if (again) again.focus({ preventScroll: true });
    }
    setText($('list-count'), count(state.total, 'e-mail', 'e-mails'));
    $('more').hidden = !state.hasMore;
    const empty = $('empty');
    empty.hidden = state.rows.length > 0;
    setText(
      empty,
      state.q
        ? 'No e-mail matches the filter.'
        : state.view === 'sent'
          ? 'No e-mails sent yet. Send one with kestro or your application; it appears here at once.'
          : 'No e-mails received yet. Use the form above to simulate one.',
    );
    if (!state.marked) {
      state.marked = true;
      performance.mark('inbox-list-rendered');
    }
  }

  function rowById(id) {
    for (const row of $('rows').children) if (row.dataset.id === id) return row;
    return null;
  }

  function select(id, focus) {
    state.selected = id;
    for (const row of $('rows').children) {
      const on = row.dataset.id === id;
      row.setAttribute('aria-selected', String(on));
      row.tabIndex = on ? 0 : -1;
      if (on && focus) {
        row.focus();
        row.scrollIntoView({ block: 'nearest' });
      }
    }
  }

  // Moves the selection; while an e-mail is open, as a mail reader does, opens the one selected.
  async function move(step) {
    const ids = state.rows.map((r) => r.id);
    if (!ids.length) return;
    let at = ids.indexOf(state.selected);
    if (at < 0) at = step > 0 ? -1 : ids.length;
    let next = at + step;
    if (next >= ids.length && state.hasMore) {
      await loadMore();
      if (state.rows.length <= ids.length) return;
    }
    next = Math.max(0, Math.min(state.rows.length - 1, next));
    const id = state.rows[next].id;
    if (id === state.selected && state.open === id) return;
    select(id, !listHidden());
    if (state.open) await openMessage(id, false);
  }

  // In a narrow window the open e-mail takes the list's place.
  function listHidden() {
    return state.open !== null && !$('rows').offsetParent;
  }

  // ---- one e-mail ----

  let messageSeq = 0;
  async function openMessage(id, focus) {
    const changed = state.open !== id;
    state.open = id;
    if (changed) {
      state.images = false;
      state.whole.clear();
    }
    select(id, false);
    for (const row of $('rows').children) row.classList.toggle('open', row.dataset.id === id);
    const seq = ++messageSeq;
    const data = await api('GET', `emails/${encodeURIComponent(id)}`);
    if (seq !== messageSeq || state.open !== id) return;
    renderMessage(data, changed);
    if (focus) $('msg-subject').focus();
  }

  async function reloadMessage() {
    if (!state.open) return;
    const id = state.open;
    const seq = ++messageSeq;
    try {
      const data = await api('GET', `emails/${encodeURIComponent(id)}`);
      // Left alone when nothing changed; otherwise redrawn in place.
      if (seq === messageSeq && state.open === id && JSON.stringify(data) !== JSON.stringify(state.openData))
        renderMessage(data, false);
    } catch (error) {
      if (error.status === 404) closeMessage(false); // gone with a reset
      else throw error;
    }
  }

  function closeMessage(focusRow) {
    const id = state.open;
    state.open = null;
    state.openData = null;
    state.whole.clear();
    messageSeq++;
    $('message').hidden = true;
    $('panel-mail').classList.remove('reading');
    $('msg-frame').removeAttribute('src');
    for (const row of $('rows').children) row.classList.remove('open');
    if (focusRow && id) {
      const row = rowById(id);
      if (row) row.focus();
    }
  }

  function frameSource() {
    return withAccount(`/_sandbox/emails/${encodeURIComponent(state.open)}/html${state.images ? '?images=1' : ''}`);
  }

  // A new document starts from the frame's default height, then says how tall it is.
  function loadFrame() {
    const frame = $('msg-frame');
    frame.style.height = '';
    frame.setAttribute('src', frameSource());
  }

  // The frame runs one script, the inbox's own, which tells the height of the e-mail's content.
  // The e-mail's HTML runs none, but whatever the frame says, it can do no more than this: only
  // that frame's messages count, only a finite number, within bounds.
  const FRAME_MIN = 50;
  const FRAME_MAX = 20000;
  window.addEventListener('message', (event) => {
    const frame = $('msg-frame');
    if (event.source !== frame.contentWindow || typeof event.data !== 'number' || !Number.isFinite(event.data)) return;
    const height = Math.min(FRAME_MAX, Math.max(FRAME_MIN, Math.ceil(event.data)));
    frame.style.height = `${height + frame.offsetHeight - frame.clientHeight}px`; // and its borders
  });

  // Redrawn in place, as the list is: the buttons and links under the pointer stay where they are.
  function renderMessage(data, fresh) {
    state.openData = data;
    const email = data.email || {};
    $('message').hidden = false;
    $('panel-mail').classList.add('reading');
    setText($('msg-subject'), shown(email.subject) || '(no subject)');

    const pairs = [];
    const people = [
      ['From', email.from],
      ['To', email.to],
      ['Cc', email.cc],
      ['Bcc', email.bcc],
      ['Reply-To', email.reply_to],
    ];
    for (const [name, value] of people) {
      const text = shown(list(value));
      if (!text && name !== 'To') continue;
      pairs.push(el('dt', { text: name }), el('dd', { text: text || '(none)' }));
    }
    pairs.push(el('dt', { text: 'Date' }), el('dd', { text: when(email.created_at) }));
    if (email.scheduled_at) pairs.push(el('dt', { text: 'Scheduled' }), el('dd', { text: shown(email.scheduled_at) }));
    pairs.push(el('dt', { text: 'Status' }), el('dd', { text: str(email.last_event) }));
    patch($('msg-recipients'), pairs);

    const tags = $('msg-tags');
    patch(tags, [...tagChips(email.tags).childNodes]);
    tags.hidden = !tags.childElementCount;

    $('msg-actions').hidden = data.box !== 'sent';

    const frame = $('msg-frame');
    if (fresh || !frame.getAttribute('src')) loadFrame();
    const images = $('load-images');
    images.disabled = state.images;
    setText(images, state.images ? 'Remote images loaded' : 'Load remote images');

    // A line of the text part may end in CR LF, as on the wire: that CR is part of the break.
    rawView('msg-text', typeof email.text === 'string' ? visible(email.text.replace(/\r\n/g, '\n')) : '(This e-mail has no text part.)');

    const files = [];
    for (const a of data.attachments || []) {
      if (!str(a.href).startsWith('/_sandbox/attachments/')) continue;
      const href = withAccount(str(a.href));
      files.push(
        el(
          'li',
          { 'data-id': str(a.id) },
          // The saved file is named by its characters in their real order, none of them hidden.
          el('a', { href, download: str(a.filename).replace(HIDDEN, '') || 'attachment', 'data-testid': 'attachment', text: shown(a.filename) }),
          el('span', { class: 'muted', text: ` ${shown(a.content_type)}, ${count(a.size || 0, 'byte', 'bytes')}` }),
        ),
      );
    }
    if (data.raw && str(data.raw.href).startsWith('/_sandbox/attachments/')) {
      // The message as the SMTP client sent it.
      files.push(
        el(
          'li',
          { 'data-id': 'raw' },
          el('a', { href: withAccount(str(data.raw.href)), download: 'message.eml', 'data-testid': 'raw-message', text: 'message.eml' }),
          el('span', { class: 'muted', text: ` the message as sent over SMTP, ${count(data.raw.size || 0, 'byte', 'bytes')}` }),
        ),
      );
    }
    if (!files.length) files.push(el('li', { class: 'muted', text: 'None.' }));
    patch($('msg-attachments'), files);

    const events = [];
    for (const event of data.events || []) {
      const detail = event.data && event.data.bounce ? shown(event.data.bounce.message)
        : event.data && event.data.click ? shown(event.data.click.link) : '';
      events.push(
        el(
          'li',
          { 'data-testid': 'event', 'data-type': str(event.type), class: `ev-${token(str(event.type).replace(/^email\./, ''))}` },
          el('span', { class: 'event-type', text: shown(event.type) }),
          el('time', { datetime: str(event.created_at), class: 'muted', text: when(event.created_at) }),
          detail ? el('span', { class: 'muted detail', text: detail }) : null,
        ),
      );
    }
    if (!events.length) events.push(el('li', { class: 'muted', text: 'No events yet.' }));
    patch($('msg-timeline'), events);

    const deliveries = (data.deliveries || []).map((d) => deliveryElement(d, true));
    if (!deliveries.length) {
      deliveries.push(el('li', { class: 'muted', text: 'No webhook deliveries: no webhook is subscribed to these events.' }));
    }
    patch($('msg-deliveries'), deliveries);

    // A message that came over SMTP shows the header fields it came with.
    const headerRows = data.raw && Array.isArray(data.raw.headers) ? data.raw.headers.map((h) => [str(h && h[0]), str(h && h[1])]) : [
      ['From', list(email.from)],
      ['To', list(email.to)],
      ['Subject', str(email.subject)],
      ['Date', str(email.created_at)],
    ];
    if (email.message_id && !data.raw) headerRows.push(['Message-ID', str(email.message_id)]);
    const own = data.raw ? null : email.headers;
    if (Array.isArray(own)) {
      for (const h of own) headerRows.push([str(h && h.name), str(h && h.value)]);
    } else if (own && typeof own === 'object') {
      for (const [name, value] of Object.entries(own)) headerRows.push([name, str(value)]);
    }
    patch(
      $('msg-headers').tBodies[0],
      headerRows.map(([name, value]) => el('tr', null, el('th', { scope: 'row', text: shown(name) }), el('td', { text: shown(value) }))),
    );

    rawView('msg-json', storedJson(email));
  }

  // The text part and the stored JSON hold the whole, however long; laying out a megabyte of text
  // takes seconds, so they show the first MAX_RAW characters until asked for the rest.
  const MAX_RAW = 50000;
  function rawView(id, text) {
    const whole = state.whole.has(id) || text.length <= MAX_RAW;
    let end = whole ? text.length : MAX_RAW;
    if (/[\ud800-\udbff]/.test(text.charAt(end - 1))) end -= 1; // never half a character
    setText($(id), text.slice(0, end));
    const cut = $(`${id}-cut`);
    cut.hidden = whole;
    if (!whole) {
      setText(cut.firstElementChild, `The first ${count(end, 'character', 'characters')} of ${text.length.toLocaleString('en-US')} are shown.`);
    }
  }

  function deliveryElement(d, inMessage) {
    const attempts = el('ol', { class: 'attempts' });
    for (const a of d.attempts || []) {
      const outcome = a.status_code ? `HTTP ${a.status_code}` : `no answer (${shown(a.error)})`;
      attempts.append(
        el('li', null, `${outcome}${a.manual ? ', retried by hand' : ''}, `,
          el('time', { datetime: str(a.at), text: when(a.at) }), ` in ${str(a.duration_ms)} ms`),
      );
    }
    if (!attempts.childElementCount) attempts.append(el('li', { class: 'muted', text: 'Not attempted yet.' }));
    const next = d.next_attempt_at
      ? el('p', { class: 'muted next-attempt' }, 'Next attempt ', el('time', { datetime: str(d.next_attempt_at), text: when(d.next_attempt_at) }))
      : null;
    const mail = d.email || {};
    const what = inMessage
      ? `${shown(d.event)} to ${shown(d.endpoint)}`
      : `${shown(d.event)} of ${d.email ? `“${shown(mail.subject)}” to ${shown(list(mail.to))}` : `e-mail ${shown(d.email_id)}`}`;
    const open = inMessage || !d.email
      ? null
      : el('button', { type: 'button', class: 'link', 'data-email': str(d.email_id), 'aria-label': `Open the e-mail: ${what}`, text: 'Open the e-mail' });
    return el(
      'li',
      { 'data-testid': 'delivery', 'data-status': str(d.status), 'data-id': str(d.id), class: `delivery st-${token(d.status)}` },
      el(
        'div',
        { class: 'delivery-head' },
        el('span', { class: `badge st-${token(d.status)}`, text: str(d.status) }),
        el('span', { class: 'delivery-what', text: what }),
        ...(open ? [open] : []),
        el('button', {
          type: 'button',
          'data-testid': 'retry',
          'data-delivery': str(d.id),
          'aria-label': `Retry now: ${what}`,
          text: 'Retry now',
        }),
      ),
      attempts,
      next,
      requestElement(d),
    );
  }

  // The request a receiver got, fetched when first opened; kept open and filled across redraws.
  function requestElement(d) {
    const id = str(d.id);
    const text = state.requests.get(id);
    return el(
      'details',
      { class: 'request', 'data-testid': 'request', 'data-delivery-request': id, open: state.requests.has(id) },
      el('summary', { text: 'Request' }),
      el('pre', { class: 'raw', text: text === undefined ? '' : text }),
    );
  }

  function requestText(r) {
    const headers = Object.entries(r.headers || {}).map(([name, value]) => `${name}: ${str(value)}`);
    let body = str(r.body);
    try {
      body = JSON.stringify(JSON.parse(body), null, 2);
    } catch (error) {
      // shown as it was sent
    }
    return visible([`${str(r.method)} ${str(r.url)}`, ...headers, '', body].join('\n'));
  }

  async function showRequest(details) {
    const id = details.dataset.deliveryRequest;
    if (!details.open) {
      state.requests.delete(id);
      return;
    }
    if (!state.requests.has(id)) state.requests.set(id, 'Loading…');
    const delivery = await api('GET', `deliveries/${encodeURIComponent(id)}`);
    const text = requestText(delivery.request || {});
    state.requests.set(id, text);
    for (const box of document.querySelectorAll('details[data-delivery-request]')) {
      if (box.dataset.deliveryRequest === id) setText(box.querySelector('pre'), text);
    }
  }

  async function addEvent(type) {
    const id = state.open;
    const body = { type };
    if (type === 'email.clicked') body.link = firstLink();
    await api('POST', `emails/${encodeURIComponent(id)}/events`, body);
    notice(`Added ${type}.`);
    await refresh();
  }

  // The first web link of the open e-mail's HTML, for a click event. DOMParser builds an inert
  // document: nothing in it runs or loads.
  function firstLink() {
    const html = state.openData && state.openData.email && state.openData.email.html;
    if (typeof html === 'string') {
      const doc = new DOMParser().parseFromString(html, 'text/html');
      for (const a of doc.querySelectorAll('a[href]')) {
        const href = a.getAttribute('href');
        if (/^https?:\/\//i.test(href)) return href;
      }
    }
    return 'https://example.com/';
  }

  async function retry(id) {
    await api('POST', `deliveries/${encodeURIComponent(id)}/retry`);
    notice('Delivery queued for a new attempt.');
    await refresh();
  }

  const WEBHOOK_NOTICES = {
    enable: () => 'Webhook enabled.',
    disable: () => 'Webhook disabled: it gets no new deliveries.',
    retry: (answer) => `${answer.queued} failed ${answer.queued === 1 ? 'delivery' : 'deliveries'} queued for a new attempt.`,
  };

  async function webhookAction(id, action) {
    const answer = await api('POST', `webhooks/${encodeURIComponent(id)}/${action}`);
    notice(WEBHOOK_NOTICES[action](answer));
    await refresh();
  }

  // ---- webhooks ----

  async function loadWebhooks() {
    const data = await api('GET', `webhooks?limit=${WEBHOOKS_SHOWN}&deliveries=${DELIVERIES_SHOWN}`);
    const text = JSON.stringify(data);
    if (text === state.webhooksShown) return; // unchanged: nothing to compare
    state.webhooksShown = text;
    const hooks = data.data.map((w) => {
      const c = w.counts || {};
      const enabled = w.status === 'enabled';
      const actions = el(
        'p',
        { class: 'webhook-actions' },
        el('button', {
          type: 'button',
          'data-webhook': str(w.id),
          'data-action': enabled ? 'disable' : 'enable',
          'aria-label': `${enabled ? 'Disable' : 'Enable'} the webhook to ${shown(w.endpoint)}`,
          text: enabled ? 'Disable' : 'Enable',
        }),
        ...(c.failed
          ? [el('button', {
              type: 'button',
              'data-webhook': str(w.id),
              'data-action': 'retry',
              'aria-label': `Retry the failed deliveries to ${shown(w.endpoint)} now`,
              text: `Retry ${c.failed} failed now`,
            })]
          : []),
      );
      const deliveries = el('ul', { class: 'deliveries' }, ...(w.deliveries || []).map((d) => deliveryElement(d, false)));
      if (!deliveries.childElementCount) deliveries.append(el('li', { class: 'muted', text: 'No deliveries yet.' }));
      const shownCount = (w.deliveries || []).length;
      return el(
        'li',
        { 'data-testid': 'webhook', 'data-id': str(w.id), class: 'webhook' },
        el('h3', { text: shown(w.endpoint) }),
        el('p', { class: 'muted', text: `${shown(w.status)} · ${shown(list(w.events))} · ${shown(w.id)}` }),
        actions,
        el('p', {
          class: 'counts',
          text: `${c.failed || 0} failed, ${c.retrying || 0} retrying, ${c.pending || 0} pending, ${c.succeeded || 0} succeeded` +
            (w.total > shownCount ? ` (the first ${shownCount} of ${w.total} shown)` : ''),
        }),
        deliveries,
      );
    });
    patch($('webhooks'), hooks); // in place: a retry button under the pointer stays
    $('no-webhooks').hidden = data.data.length > 0;
    const more = $('more-webhooks');
    more.hidden = !data.has_more;
    more.textContent = data.has_more ? `The first ${data.data.length} of ${data.total} webhooks shown, those that need a look first.` : '';
  }

  // ---- views, live updates ----

  function setView(view) {
    if (view === state.view) return;
    state.view = view;
    for (const tab of document.querySelectorAll('[role="tab"]')) {
      const on = tab.dataset.view === view;
      tab.setAttribute('aria-selected', String(on));
      tab.tabIndex = on ? 0 : -1;
    }
    const mail = view !== 'webhooks';
    $('panel-mail').hidden = !mail;
    $('panel-webhooks').hidden = mail;
    $('inbound-form').hidden = view !== 'received';
    if (mail) $('panel-mail').setAttribute('aria-labelledby', `tab-${view}`);
    closeMessage(false);
    state.rows = [];
    state.selected = null;
    state.q = '';
    $('filter').value = '';
    (mail ? loadList(true) : loadWebhooks()).catch(fail('Loading failed'));
  }

  // One refresh at a time; changes that come meanwhile cause one more.
  let refreshing = false;
  let refreshAgain = false;
  async function refresh() {
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    try {
      do {
        refreshAgain = false;
        await Promise.all([state.view === 'webhooks' ? loadWebhooks() : loadList(false), reloadMessage()]);
      } while (refreshAgain);
    } catch (error) {
      notice(`Refreshing failed: ${error.message}`, true);
    } finally {
      refreshing = false;
    }
  }

  function changed(changes) {
    if (changes === state.changes) return;
    state.changes = changes;
    refresh();
  }

  function setLive(text) {
    $('live').textContent = text;
  }

  // The sandbox streams its change counter. A stream that cannot be had (the sandbox caps them,
  // or the browser lacks EventSource) leaves polling the same counter twice a second, so that a
  // new e-mail still shows within a second.
  function connect() {
    if (!window.EventSource) return poll();
    const source = new EventSource(withAccount('/_sandbox/events/stream'));
    source.onopen = () => setLive('live');
    source.onmessage = (event) => {
      try {
        changed(JSON.parse(event.data).changes);
      } catch (e) {
        /* a message of another form is not ours to read */
      }
    };
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) poll();
      else setLive('reconnecting');
    };
    return undefined;
  }

  function poll() {
    setLive('polling');
    const tick = async () => {
      try {
        changed((await api('GET', 'state')).changes);
        setLive('polling');
      } catch (e) {
        setLive('offline');
      }
      setTimeout(tick, 500);
    };
    tick();
  }

  // ---- wiring ----

  function typing(target) {
    return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
  }

  function onKey(event) {
    if ($('reset-dialog').open || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (event.key === 'Escape') {
      if (typing(target)) {
        target.blur();
        return;
      }
      if (state.open) {
        event.preventDefault();
        closeMessage(true);
      }
      return;
    }
    if (typing(target) || state.view === 'webhooks') return;
    if (event.key === '/') {
      event.preventDefault();
      $('filter').focus();
      return;
    }
    if (event.key === 'j' || event.key === 'ArrowDown') {
      event.preventDefault();
      move(1).catch(fail('Loading failed'));
    } else if (event.key === 'k' || event.key === 'ArrowUp') {
      event.preventDefault();
      move(-1).catch(fail('Loading failed'));
    } else if (event.key === 'Enter') {
      if (target instanceof HTMLButtonElement || target instanceof HTMLAnchorElement) return;
      if (state.selected) {
        event.preventDefault();
        openMessage(state.selected, true).catch(fail('Opening failed'));
      }
    }
  }

  function onTabKey(event) {
    const tabs = [...document.querySelectorAll('[role="tab"]')];
    const at = tabs.indexOf(event.target);
    if (at < 0) return;
    let next = -1;
    if (event.key === 'ArrowRight') next = (at + 1) % tabs.length;
    else if (event.key === 'ArrowLeft') next = (at + tabs.length - 1) % tabs.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    event.preventDefault();
    tabs[next].focus();
    setView(tabs[next].dataset.view);
  }

  function start() {
    for (const tab of document.querySelectorAll('[role="tab"]')) {
      tab.addEventListener('click', () => setView(tab.dataset.view));
      tab.addEventListener('keydown', onTabKey);
    }
    document.addEventListener('keydown', onKey);

    let filterTimer = 0;
    $('filter').addEventListener('input', (event) => {
      clearTimeout(filterTimer);
      filterTimer = setTimeout(() => {
        state.q = event.target.value.trim();
        loadList(true).catch(fail('Filtering failed'));
      }, 150);
    });

    $('rows').addEventListener('click', (event) => {
      const row = event.target.closest('[data-testid="email-row"]');
      if (row) openMessage(row.dataset.id, true).catch(fail('Opening failed'));
    });
    $('more').addEventListener('click', () => loadMore().catch(fail('Loading failed')));
    // Scrolling to the end of the list loads the next page, as the button does.
    if (window.IntersectionObserver) {
      new IntersectionObserver((entries) => {
        if (entries.some((entry) => entry.isIntersecting)) loadMore().catch(fail('Loading failed'));
      }).observe($('more'));
    }
    $('close').addEventListener('click', () => closeMessage(true));
    for (const button of document.querySelectorAll('button[data-whole]')) {
      button.addEventListener('click', () => {
        const id = button.dataset.whole;
        state.whole.add(id);
        if (state.openData) renderMessage(state.openData, false);
        $(id).focus(); // the button is gone: the focus goes to what it showed
      });
    }
    $('load-images').addEventListener('click', () => {
      state.images = true;
      loadFrame();
      $('load-images').disabled = true;
      $('load-images').textContent = 'Remote images loaded';
    });
    $('msg-actions').addEventListener('click', (event) => {
      const button = event.target.closest('button[data-event]');
      if (button) addEvent(button.dataset.event).catch(fail('Adding the event failed'));
    });
    for (const box of [$('msg-deliveries'), $('webhooks')]) {
      box.addEventListener('click', (event) => {
        const button = event.target.closest('button[data-delivery]');
        if (button) retry(button.dataset.delivery).catch(fail('Retrying failed'));
      });
    }
    for (const box of [$('msg-deliveries'), $('webhooks')]) {
      // toggle does not bubble: caught on its way down.
      box.addEventListener('toggle', (event) => {
        const details = event.target;
        if (details.matches && details.matches('details[data-delivery-request]')) {
          showRequest(details).catch(fail('Loading the request failed'));
        }
      }, true);
    }
    $('webhooks').addEventListener('click', (event) => {
      const action = event.target.closest('button[data-webhook]');
      if (action && WEBHOOK_NOTICES[action.dataset.action]) {
        webhookAction(action.dataset.webhook, action.dataset.action).catch(fail('The webhook action failed'));
      }
      const email = event.target.closest('button[data-email]');
      if (email) {
        setView('sent');
        openMessage(email.dataset.email, true).catch(fail('Opening failed'));
      }
    });

    const dialog = $('reset-dialog');
    $('reset').addEventListener('click', () => dialog.showModal());
    $('reset-cancel').addEventListener('click', () => dialog.close());
    $('reset-confirm').addEventListener('click', async () => {
      try {
        await api('DELETE', 'state');
        dialog.close();
        closeMessage(false);
        state.rows = [];
        notice('The sandbox was reset.');
        await refresh();
      } catch (error) {
        dialog.close();
        notice(`Reset failed: ${error.message}`, true);
      }
    });

    $('inbound-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const form = event.target;
      const body = {};
      for (const name of ['from', 'to', 'subject', 'text', 'html']) {
        const value = form.elements[name].value;
        if (value !== '' || name === 'subject') body[name] = value;
      }
      body.to = body.to ? body.to.split(',').map((s) => s.trim()).filter(Boolean) : [];
      try {
        await api('POST', 'inbound', body);
        for (const name of ['subject', 'text', 'html']) form.elements[name].value = '';
        notice('Received.');
        await refresh();
      } catch (error) {
        notice(`Receiving failed: ${error.message}`, true);
      }
    });

    loadList(true).catch(fail('Loading failed'));
    connect();
    chooseAccount();
  }

  // With more than one account (each API key its own, --accounts per-key) a chooser picks the
  // one shown; its list is fetched again when it is opened, as new keys make new accounts.
  async function chooseAccount() {
    const fill = async (select) => {
      const response = await fetch('/_sandbox/accounts', { cache: 'no-store' });
      if (!response.ok) return;
      const accounts = (await response.json()).data || [];
      const chosen = state.account || 'default';
      const options = accounts.map((a) =>
        el('option', { value: str(a.id), selected: a.id === chosen, text: a.key ? `${str(a.key)} (${str(a.id)})` : str(a.id) }),
      );
      if (select) select.replaceChildren(...options);
      return options;
    };
    try {
      const options = await fill(null);
      if (!options || options.length < 2) return;
      const select = el('select', { id: 'account', 'data-testid': 'account' }, ...options);
      const label = el('label', { for: 'account', class: 'account', text: 'Account ' }, select);
      $('live').before(label);
      select.addEventListener('focus', () => fill(select).catch(() => {}));
      select.addEventListener('change', () => {
        const id = select.value;
        window.location.hash = id === 'default' ? '' : `account=${encodeURIComponent(id)}`;
        window.location.reload();
      });
    } catch (e) {
      /* without the list, the page shows the account it names */
    }
  }

  start();
})();
