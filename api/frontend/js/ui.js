'use strict';

// What every dialog of the page shares: results shown in the page (never a
// native alert), plain-language help beside the server's own words, a
// spinner with the elapsed time for slow work, modal handling that survives
// quick clicks, and copy buttons. Loaded first, so every other script may
// use it.

// The server's texts are exact and stay as they are; where they are written
// for an administrator's log rather than for a person, one sentence says what
// they mean and what to do.
const kExplanations = [
  [/incorrect password|failed to decrypt CA key/i,
   'The root CA password is wrong: it is the password chosen when the root CA was created.'],
  [/root\/root\.crt: no such file|no root CA (has been created|exists) yet/i,
   'No root CA has been created yet. Use "Create root CA" first.'],
  [/certificate already exists/i,
   'A certificate for this first name is already in the store. Renew it from its card, or delete it first.'],
  [/not a host name or IP address|cannot be encoded as an IA5String/i,
   'A name was refused: use host names (letters, digits, hyphens and dots) or IP addresses, separated by commas.'],
  [/not permitted|name constraints?/i,
   'The root CA may only issue for the domains it was created for.'],
  [/misdirected request|ALLOWED_HOSTS/i,
   'The server does not answer to the name this page was opened with. Add the name to ALLOWED_HOSTS in ' +
       'vantro.conf and restart the server, or open the page by its IP address.'],
  [/too many|try again later|HTTP 429/i,
   'Too many wrong attempts from this computer: wait a minute, then try again.'],
  [/failed to fetch|networkerror|load failed|server cannot be reached/i,
   'The server cannot be reached: check that it is running and that this device can reach it.'],
  [/setup code/i,
   'From another machine the root also needs the one-time setup code the server printed when it started.'],
  [/ValidityYears must not be negative/i, 'Validity years must be a whole number of 1 or more.'],
  [/HTTP 5\d\d|internal/i, 'The server failed; its log says more.'],
];

function explain(text) {
  for (const [pattern, help] of kExplanations) {
    if (pattern.test(text)) return help;
  }
  return '';
}

function uiElement(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// Shows a result. `where` is the dialog (or any element) that caused it: the
// message appears there, at its notice area; without it, in the page's notice
// area under the navigation bar. Errors stay until the next attempt or until
// closed; a success fades after a while.
function notify(message, {kind = 'success', where = null, explanation} = {}) {
  const help = explanation ?? (kind === 'success' ? '' : explain(message));
  let area = where ? where.querySelector('.notice-area') : document.getElementById('notices');
  if (!area && where) {
    area = uiElement('div', 'notice-area');
    (where.querySelector('.modal-body') || where).prepend(area);
  }
  const bootstrapKind = kind === 'error' ? 'danger' : kind;
  const box = uiElement('div', `alert alert-${bootstrapKind} notice d-flex align-items-start gap-2 py-2 mb-2`);
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  const texts = uiElement('div', 'flex-grow-1');
  texts.append(uiElement('div', 'notice-text', message));
  if (help) texts.append(uiElement('div', 'notice-help small', help));
  const close = uiElement('button', 'btn-close');
  close.type = 'button';
  close.setAttribute('aria-label', 'Dismiss');
  close.addEventListener('click', () => box.remove());
  box.append(texts, close);
  // In a dialog one message at a time: the newest answer is the one that
  // counts. The page keeps the last three.
  if (where) area.replaceChildren(box);
  else {
    area.prepend(box);
    while (area.children.length > 3) area.lastElementChild.remove();
  }
  if (kind === 'success') setTimeout(() => box.remove(), 10000);
  return box;
}

function clearNotices(where) {
  where?.querySelector('.notice-area')?.replaceChildren();
}

// "Start: reason" with the server's reason; a login request shows nothing
// (the login dialog speaks for itself).
function failureText(start, error) {
  if (error instanceof LoginRequired) return null;
  const reason = error && error.message ? error.message : '';
  if (!reason || !start) return start || reason;
  return start.endsWith(':') ? `${start} ${reason}` : `${start}: ${reason}`;
}

// A failed request, shown where it happened. A browser that could not reach
// the server says "Failed to fetch": that becomes a plain sentence.
function showFailure(start, error, where = null) {
  if (error instanceof TypeError && /fetch/i.test(error.message)) {
    error = new Error('the server cannot be reached');
  }
  const text = failureText(start, error);
  if (text !== null) notify(text, {kind: 'error', where});
}

// Opening and closing dialogs. Bootstrap ignores show() and hide() while a
// dialog is still fading in or out, which a password manager that submits at
// once (or a fast click) runs into: the call waits for the fade instead.
function modalOf(target) {
  const el = typeof target === 'string' ? document.getElementById(target) : target;
  return {el, modal: bootstrap.Modal.getOrCreateInstance(el)};
}

function showModal(target) {
  const {el, modal} = modalOf(target);
  if (modal._isTransitioning && !modal._isShown) {
    el.addEventListener('hidden.bs.modal', () => modal.show(), {once: true});
    return;
  }
  modal.show();
}

function hideModal(target) {
  const {el, modal} = modalOf(target);
  if (modal._isTransitioning && modal._isShown) {
    el.addEventListener('shown.bs.modal', () => modal.hide(), {once: true});
    return;
  }
  modal.hide();
}

// Runs slow work behind a button: after half a second the button shows a
// spinner and the seconds gone by, and after fifteen a sentence that it may
// take minutes. The button keeps the focus (a disabled button would drop it
// to the page, and Escape would no longer reach the dialog); a second press
// meanwhile is ignored.
async function withBusy(button, work) {
  if (button.dataset.busy === 'yes') return undefined;
  button.dataset.busy = 'yes';
  button.setAttribute('aria-disabled', 'true');
  const original = [...button.childNodes];
  const started = Date.now();
  let ticker = null;
  let slowNote = null;
  const draw = () => {
    const seconds = Math.floor((Date.now() - started) / 1000);
    const spinner = uiElement('span', 'spinner-border spinner-border-sm me-2');
    spinner.setAttribute('aria-hidden', 'true');
    button.replaceChildren(spinner, document.createTextNode(`Working… ${seconds} s`));
    if (seconds >= 15 && !slowNote) {
      slowNote = uiElement('div', 'small text-body-secondary mt-1 busy-note',
                           'Still working: a new key can take minutes on a small board.');
      slowNote.setAttribute('role', 'status');
      button.after(slowNote);
    }
  };
  const timer = setTimeout(() => {
    draw();
    ticker = setInterval(draw, 1000);
  }, 500);
  try {
    return await work();
  } finally {
    clearTimeout(timer);
    clearInterval(ticker);
    slowNote?.remove();
    button.replaceChildren(...original);
    button.removeAttribute('aria-disabled');
    delete button.dataset.busy;
  }
}

// A copy button beside a secret or a long value: copies the element's text.
function copyButton(source, name = source.dataset.copyName || 'the value') {
  const label = 'Copy';
  const button = uiElement('button', 'btn btn-outline-secondary btn-sm copy-button ms-2', label);
  button.type = 'button';
  button.setAttribute('aria-label', `Copy ${name}`);
  button.addEventListener('click', async () => {
    const text = source.textContent;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // Without a secure context there is no clipboard API: select the text
      // so that Ctrl+C copies it.
      const range = document.createRange();
      range.selectNodeContents(source);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      document.execCommand('copy');
    }
    button.textContent = 'Copied';
    setTimeout(() => (button.textContent = label), 2000);
  });
  return button;
}

document.addEventListener('DOMContentLoaded', () => {
  for (const source of document.querySelectorAll('[data-copy]')) {
    if (!source.nextElementSibling?.classList.contains('copy-button')) source.after(copyButton(source));
  }
  // A dialog's messages belong to its last use.
  for (const dialog of document.querySelectorAll('.modal')) {
    dialog.addEventListener('hidden.bs.modal', () => clearNotices(dialog));
  }
});
