'use strict';

// The certificate list: a summary line whose counts filter it, a search over
// names and addresses, sorting by name or by expiry, cards or a compact
// table (the choice is remembered), the preview dialog and deletion.
//
// Everything shown here comes from the store, and a certificate's names are
// whatever its creator typed: values are only ever inserted as text
// (textContent, value, data attributes), never parsed as markup.

// The last listing answer: an array of entries, null for an empty store, or
// whatever else the server sent.
var certificates = [];

const kDayMs = 24 * 60 * 60 * 1000;
// Certificates this close to their not-after time are flagged for renewal.
const kRenewWithinDays = 30;
const kViewKey = 'vantro-list-view';

// What the list shows: the state filter ('' for all), the search text, the
// order ('' until the user picks one: then expiry first while anything is
// due, else by name) and the view.
const listState = {
  filter: '',
  search: '',
  sort: '',
  view: localStorage.getItem(kViewKey) === 'table' ? 'table' : 'cards',
};

// POSTs body as JSON to one of this server's API paths and reads the answer
// as JSON. The creation and root dialogs send theirs through it too. A
// failure answer is plain text: it becomes the error's message.
async function postJson(apiPath, body) {
  const response = await fetch(window.location.origin + apiPath, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(await failureReason(response));
  return response.json();
}

// The page never shows private keys: it asks for the listing without them.
async function getCerts() {
  try {
    const response = await fetch('/api/certs?keys=false', {method: 'GET'});
    if (!response.ok) throw new Error(await failureReason(response));
    certificates = await response.json();
    // An unreadable certificate turns the listing into {"error": reason}.
    if (typeof certificates?.error === 'string') throw new Error(certificates.error);
    renderCards();
  } catch (error) {
    if (!(error instanceof LoginRequired)) console.error('Error fetching certificates:', error);
    showFailure('Failed to fetch certificates', error);
  }
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A host name as text with a break opportunity after each dot, so that a
// narrow column breaks between labels rather than inside one.
function nameNode(tag, className, name) {
  const node = element(tag, className);
  String(name).split('.').forEach((label, index, all) => {
    node.append(document.createTextNode(index < all.length - 1 ? label + '.' : label));
    if (index < all.length - 1) node.append(document.createElement('wbr'));
  });
  return node;
}

// ---- What an entry is --------------------------------------------------------

function entryNames(entry) {
  const info = entry.certinfo ?? {};
  return [...(info.DNSNames ?? []), ...(info.IPAddresses ?? [])];
}

// 'revoked', 'expired', 'expiring' or 'valid'.
function entryState(entry, now = Date.now()) {
  if (entry.revoked) return 'revoked';
  const end = Date.parse(entry.certinfo?.NotAfter);
  if (Number.isNaN(end)) return 'valid';
  if (end <= now) return 'expired';
  return end - now <= kRenewWithinDays * kDayMs ? 'expiring' : 'valid';
}

// The key's type from the certificate itself: the first algorithm identifier
// of subjectPublicKeyInfo in the DER, and the RSA modulus's length.
function keyTypeOf(pem) {
  try {
    const base64 = String(pem).replace(/-----[^-]+-----/g, '').replace(/\s+/g, '');
    const der = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const find = (pattern) => {
      outer: for (let i = 0; i + pattern.length <= der.length; i++) {
        for (let j = 0; j < pattern.length; j++) if (der[i + j] !== pattern[j]) continue outer;
        return i;
      }
      return -1;
    };
    if (find([0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07]) >= 0) return 'ECDSA P-256';
    if (find([0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01]) >= 0) return 'ECDSA';
    const rsa = find([0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00]);
    if (rsa < 0) return '';
    // BIT STRING { 00, SEQUENCE { INTEGER modulus, ... } }
    let p = rsa + 11;
    const skipHeader = () => {
      p++;
      const first = der[p++];
      if (first & 0x80) {
        let length = 0;
        for (let n = first & 0x7f; n > 0; n--) length = length * 256 + der[p++];
        return length;
      }
      return first;
    };
    skipHeader();  // BIT STRING
    p++;           // unused bits
    skipHeader();  // SEQUENCE
    let length = skipHeader();  // INTEGER
    while (length > 0 && der[p] === 0) {
      p++;
      length--;
    }
    return `RSA ${length * 8}`;
  } catch {
    return '';
  }
}

function endDate(entry) {
  const end = Date.parse(entry.certinfo?.NotAfter);
  return Number.isNaN(end) ? '' : new Date(end).toISOString().slice(0, 10);
}

// ---- The toolbar -------------------------------------------------------------

const kStates = [
  ['valid', 'valid'],
  ['expiring', 'expiring within 30 days'],
  ['expired', 'expired'],
  ['revoked', 'revoked'],
];

function renderSummary(list) {
  const summary = document.getElementById('cert-summary');
  summary.replaceChildren();
  if (!Array.isArray(list) || list.length === 0) return;
  const counts = {valid: 0, expiring: 0, expired: 0, revoked: 0};
  for (const entry of list) counts[entryState(entry)]++;
  const button = (state, text) => {
    const b = element('button', 'btn btn-sm summary-filter', text);
    b.type = 'button';
    b.dataset.filter = state;
    const pressed = listState.filter === state;
    b.setAttribute('aria-pressed', String(pressed));
    b.classList.add(pressed ? 'btn-secondary' : 'btn-outline-secondary');
    return b;
  };
  summary.append(button('', `All ${list.length}`));
  for (const [state, label] of kStates) {
    if (counts[state] > 0 || listState.filter === state) {
      summary.append(button(state, `${counts[state]} ${label}`));
    }
  }
}

function visibleEntries(list) {
  const now = Date.now();
  const search = listState.search.trim().toLowerCase();
  const shown = list.filter((entry) => {
    if (listState.filter && entryState(entry, now) !== listState.filter) return false;
    if (!search) return true;
    return [entry.domain, ...entryNames(entry)].some((name) =>
      String(name).toLowerCase().includes(search));
  });
  const anyDue = list.some((entry) => ['expiring', 'expired'].includes(entryState(entry, now)));
  const order = listState.sort || (anyDue ? 'expiry' : 'name');
  document.getElementById('cert-sort').value = order;
  const byName = (a, b) => String(a.domain).localeCompare(String(b.domain));
  if (order === 'expiry') {
    const end = (entry) => {
      const t = Date.parse(entry.certinfo?.NotAfter);
      // Revoked certificates need no renewal: they go last.
      return entry.revoked ? Infinity : Number.isNaN(t) ? Infinity : t;
    };
    shown.sort((a, b) => end(a) - end(b) || byName(a, b));
  } else {
    shown.sort(byName);
  }
  return shown;
}

function renderCards() {
  const cards = document.getElementById('cards');
  cards.replaceChildren();
  cards.classList.toggle('table-view', listState.view === 'table');
  document.getElementById('view-cards').checked = listState.view === 'cards';
  document.getElementById('view-table').checked = listState.view === 'table';
  if (certificates === null) {
    renderSummary([]);
    document.getElementById('cert-toolbar').classList.add('d-none');
    const heading = element('h2', 'h4 text-body-secondary fw-normal my-5 text-center', 'No Certificates Found');
    cards.append(heading);
    return;
  }
  // The listing's error body is an object; let getCerts report it.
  if (!Array.isArray(certificates)) {
    throw new TypeError('certificate listing is not a list');
  }
  document.getElementById('cert-toolbar').classList.remove('d-none');
  renderSummary(certificates);
  const shown = visibleEntries(certificates);
  const status = document.getElementById('cert-count');
  status.textContent = shown.length === certificates.length ?
      `${shown.length} ${shown.length === 1 ? 'certificate' : 'certificates'}` :
      `${shown.length} of ${certificates.length} shown`;
  if (shown.length === 0) {
    cards.append(element('p', 'text-body-secondary my-4 text-center no-match',
                         'No certificate matches the search or filter.'));
    return;
  }
  if (listState.view === 'table') {
    cards.append(makeTable(shown));
    return;
  }
  for (const entry of shown) {
    cards.append(makeCard(entry));
  }
}

// ---- One entry ---------------------------------------------------------------

// The title: a link to the site, except for a wildcard, which names no site.
function makeTitle(entry, tag, className) {
  const title = element(tag, className);
  if (String(entry.domain).includes('*')) {
    title.append(nameNode('span', 'cert-name', entry.domain));
  } else {
    const link = nameNode('a', 'link-body-emphasis cert-name', entry.domain);
    link.setAttribute('href', entry.href);
    title.append(link);
  }
  return title;
}

// The Cert button carries what the preview shows as data attributes, which
// turn values into text the way the browser always does: lists joined by
// ",", null as "null".
function makeCertButton(entry, className) {
  const info = entry.certinfo;
  const certButton = element('button', className, 'Cert');
  certButton.type = 'button';
  certButton.setAttribute('data-bs-toggle', 'modal');
  certButton.setAttribute('data-bs-target', '#preview');
  certButton.setAttribute('aria-label', `Cert: details of ${entry.domain}`);
  const data = {
    cert: entry.cert,
    // IP addresses are shown with the DNS names.
    dnsnames: info.IPAddresses ? [...(info.DNSNames ?? []), ...info.IPAddresses] : info.DNSNames,
    notafter: info.NotAfter,
    notbefore: info.NotBefore,
    issuercommonname: info.Issuer.CommonName,
    issuerorganization: info.Issuer.Organization,
    issuerorganizationunit: info.Issuer.OrganizationalUnit,
    subjectcommonname: info.Subject.CommonName,
    subjectorganization: info.Subject.Organization,
    subjectorganizationunit: info.Subject.OrganizationalUnit,
  };
  for (const [name, value] of Object.entries(data)) {
    certButton.setAttribute('data-' + name, value);
  }
  return certButton;
}

// The bundle is named after the certificate's first DNS name; with addresses
// the first entry may have been one of them, so the directory name is the
// only safe choice, as it is for a certificate without DNS names.
function downloadName(entry) {
  const info = entry.certinfo;
  return !info.IPAddresses && Array.isArray(info.DNSNames) && info.DNSNames.length > 0 ?
      info.DNSNames[0] :
      entry.domain;
}

// The actions of an entry, destructive ones last: Cert, Download, Renew,
// Revoke (js/lifecycle.js adds those two), Delete.
function makeActions(entry, container, compact) {
  // Small buttons that share rows: a card stays short enough for a screen to
  // hold two rows of them.
  const size = compact ? ' btn-sm' : ' btn-sm flex-fill';
  const certButton = makeCertButton(entry, 'btn btn-primary' + size);
  const download = makeDownloadMenu(downloadName(entry), compact);
  const deleteButton = element('button', 'btn btn-outline-danger delcert' + size, 'Delete');
  deleteButton.type = 'button';
  deleteButton.id = entry.id;
  deleteButton.setAttribute('aria-label', `Delete ${entry.domain}`);
  container.append(certButton, download);
  if (typeof addLifecycleActions === 'function') addLifecycleActions(entry, container, size);
  container.append(deleteButton);
}

function makeDetails(entry) {
  const details = element('dl', 'cert-details small mb-0');
  const add = (term, value, className) => {
    if (!value) return;
    details.append(element('dt', 'visually-hidden', term), element('dd', className, value));
  };
  if (entryNames(entry).length > 0) {
    details.append(element('dt', 'visually-hidden', 'Names'),
                   nameNode('dd', 'cert-names mb-1', entryNames(entry).join(', ')));
  }
  add('Key', keyTypeOf(entry.cert), 'cert-keytype mb-0 text-body-secondary');
  const end = endDate(entry);
  add('Ends', end ? `Ends ${end}` : '', 'cert-end mb-0 text-body-secondary');
  return details;
}

function makeCard(entry) {
  const card = element('article', 'card cert-card shadow-sm');
  card.setAttribute('aria-label', entry.domain);
  const body = element('div', 'card-body text-center');
  const title = makeTitle(entry, 'h3', 'card-title h5 mb-2');
  body.append(title, makeExpiry(entry.certinfo.NotAfter), makeDetails(entry));
  const footer = element('div', 'card-footer d-flex flex-wrap gap-1 cert-actions');
  makeActions(entry, footer, false);
  card.append(body, footer);
  // Revocation (js/lifecycle.js) adds its mark.
  if (typeof addLifecycle === 'function') addLifecycle(entry, body, footer);
  return card;
}

function makeTable(list) {
  const wrapper = element('div', 'table-responsive w-100');
  const table = element('table', 'table table-sm align-middle cert-table mb-0');
  const caption = element('caption', 'visually-hidden', 'Certificates');
  const head = element('thead');
  const headRow = element('tr');
  for (const text of ['Name', 'Names and addresses', 'Key', 'Ends', 'State', 'Actions']) {
    const th = element('th', '', text);
    th.scope = 'col';
    headRow.append(th);
  }
  head.append(headRow);
  const body = element('tbody');
  for (const entry of list) {
    const row = element('tr', 'cert-row');
    const name = makeTitle(entry, 'th', 'cert-name-cell');
    name.scope = 'row';
    const state = element('td');
    state.append(makeExpiry(entry.certinfo.NotAfter));
    if (typeof addLifecycle === 'function') addLifecycle(entry, state, null);
    const actions = element('td');
    const group = element('div', 'd-flex flex-wrap gap-1');
    makeActions(entry, group, true);
    actions.append(group);
    row.append(name, nameNode('td', 'cert-names-cell small', entryNames(entry).join(', ')),
               element('td', 'text-nowrap small', keyTypeOf(entry.cert)),
               element('td', 'text-nowrap small', endDate(entry)), state, actions);
    body.append(row);
  }
  table.append(caption, head, body);
  wrapper.append(table);
  return wrapper;
}

// The card's downloads: the zip bundle, the full chain, and PKCS #12, whose
// dialog (pkcs12.js) asks for a password first.
function makeDownloadMenu(name, compact = false) {
  const menu = element('div', 'dropdown download-menu' + (compact ? '' : ' flex-fill'));
  const toggle = element('button', 'btn btn-primary btn-sm dropdown-toggle' + (compact ? '' : ' w-100'),
                         'Download');
  toggle.type = 'button';
  toggle.setAttribute('data-bs-toggle', 'dropdown');
  toggle.setAttribute('aria-expanded', 'false');
  const query = '?domain=' + encodeURIComponent(name);
  const zip = element('a', 'dropdown-item download-zip', 'Certificate and key (.zip)');
  zip.setAttribute('href', window.location.origin + '/api/certs/download/' + query);
  zip.setAttribute('download', name + '.zip');
  const chain = element('a', 'dropdown-item download-fullchain', 'Full chain (.pem)');
  chain.setAttribute('href', window.location.origin + '/api/certs/fullchain/' + query);
  chain.setAttribute('download', name + '-fullchain.pem');
  const p12 = element('button', 'dropdown-item download-pkcs12', 'PKCS #12 (.p12)…');
  p12.type = 'button';
  p12.setAttribute('data-bs-toggle', 'modal');
  p12.setAttribute('data-bs-target', '#pkcs12');
  p12.setAttribute('data-domain', name);
  const list = element('ul', 'dropdown-menu');
  for (const item of [zip, chain, p12]) {
    const entry = element('li');
    entry.append(item);
    list.append(entry);
  }
  menu.append(toggle, list);
  return menu;
}

// "N days left" and a badge: green while valid, yellow within the renewal
// window, red once expired.
function makeExpiry(notAfter) {
  const wrapper = element('div', 'd-flex flex-column align-items-center gap-1 expiry');
  const end = Date.parse(notAfter);
  if (Number.isNaN(end)) return wrapper;

  const left = end - Date.now();
  let badgeClass;
  let badgeText;
  let detail;
  if (left <= 0) {
    const ago = Math.floor(-left / kDayMs);
    badgeClass = 'text-bg-danger';
    badgeText = 'Expired';
    detail = ago === 0 ? 'Expired today' : `Expired ${ago} ${ago === 1 ? 'day' : 'days'} ago`;
  } else {
    const days = Math.floor(left / kDayMs);
    badgeClass = left <= kRenewWithinDays * kDayMs ? 'text-bg-warning' : 'text-bg-success';
    badgeText = left <= kRenewWithinDays * kDayMs ? 'Expires soon' : 'Valid';
    detail = days === 0 ? 'Expires today' : `${days} ${days === 1 ? 'day' : 'days'} left`;
  }
  const badge = element('span', 'badge rounded-pill ' + badgeClass + ' expiry-badge', badgeText);
  const text = element('small', 'text-body-secondary expiry-days', detail);
  text.title = 'Not after ' + new Date(end).toLocaleString();
  wrapper.append(badge, text);
  return wrapper;
}

// Shows the certificate text with its line breaks, as text nodes only.
function showLines(target, text) {
  target.replaceChildren();
  String(text).split(/\r?\n/).forEach((line, index) => {
    if (index > 0) target.append(document.createElement('br'));
    target.append(document.createTextNode(line));
  });
}

document.getElementById('preview').addEventListener('show.bs.modal', (event) => {
  const button = event.relatedTarget;
  if (!button) return;
  const data = button.dataset;
  showLines(document.getElementById('raw'), data.cert);
  const fields = {
    dnsNames: data.dnsnames,
    notAfter: data.notafter,
    notBefore: data.notbefore,
    issuerorganizationunit: data.issuerorganizationunit,
    issuerorganization: data.issuerorganization,
    issuercommonname: data.issuercommonname,
    subjectorganizationunit: data.subjectorganizationunit,
    subjectorganization: data.subjectorganization,
    subjectcommonname: data.subjectcommonname,
  };
  for (const [id, value] of Object.entries(fields)) {
    document.getElementById(id).value = value;
  }
});

// Deletion names the certificate in its question; the store's copy is gone
// for good.
document.getElementById('cards').addEventListener('click', async (event) => {
  const button = event.target.closest('.delcert');
  if (!button) return;
  const entry = Array.isArray(certificates) ?
      certificates.find((candidate) => candidate.id === button.id) :
      undefined;
  const name = entry ? entry.domain : '';
  if (!confirm('Are you sure you want to delete this certificate?\n\n' + name +
               ' and its private key are removed from the store. This cannot be undone.')) {
    return;
  }
  try {
    if (!entry) throw new Error('certificate ' + button.id + ' is no longer listed');
    const result = await postJson('/api/certs/delete', {domain: entry.domain});
    if (result?.status === 'success') {
      await getCerts();
      notify('Certificate deleted successfully');
      document.getElementById('cert-search').focus();
    } else {
      notify('Failed to delete certificate', {kind: 'error'});
    }
  } catch (error) {
    if (!(error instanceof LoginRequired)) console.error('Error deleting certificate:', error);
    showFailure('An error occurred while deleting the certificate', error);
  }
});

// ---- Toolbar events ----------------------------------------------------------

document.getElementById('cert-summary').addEventListener('click', (event) => {
  const button = event.target.closest('.summary-filter');
  if (!button) return;
  listState.filter = listState.filter === button.dataset.filter ? '' : button.dataset.filter;
  renderCards();
  document.querySelector(`#cert-summary [data-filter="${listState.filter}"]`)?.focus();
});

document.getElementById('cert-search').addEventListener('input', (event) => {
  listState.search = event.target.value;
  renderCards();
});

document.getElementById('cert-sort').addEventListener('change', (event) => {
  listState.sort = event.target.value;
  renderCards();
});

for (const id of ['view-cards', 'view-table']) {
  document.getElementById(id).addEventListener('change', (event) => {
    if (!event.target.checked) return;
    listState.view = event.target.value;
    localStorage.setItem(kViewKey, listState.view);
    renderCards();
  });
}

getCerts();
