'use strict';

// Certificate cards, the preview dialog and deletion.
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

async function getCerts() {
  try {
    const response = await fetch('/api/certs', {method: 'GET'});
    if (!response.ok) throw new Error(await failureReason(response));
    certificates = await response.json();
    // An unreadable certificate turns the listing into {"error": reason}.
    if (typeof certificates?.error === 'string') throw new Error(certificates.error);
    renderCards();
  } catch (error) {
    if (!(error instanceof LoginRequired)) console.error('Error fetching certificates:', error);
    alertFailure('Failed to fetch certificates', error);
  }
}

function renderCards() {
  const cards = document.getElementById('cards');
  cards.replaceChildren();
  if (certificates === null) {
    const heading = document.createElement('h2');
    heading.className = 'h4 text-body-secondary fw-normal my-5';
    heading.textContent = 'No Certificates Found';
    cards.append(heading);
    return;
  }
  // The listing's error body is an object; let getCerts report it.
  if (!Array.isArray(certificates)) {
    throw new TypeError('certificate listing is not a list');
  }
  for (const entry of certificates) {
    cards.append(makeCard(entry));
  }
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function makeCard(entry) {
  const info = entry.certinfo;

  const card = element('div', 'card cert-card shadow-sm');
  card.style.width = '16rem';

  const body = element('div', 'card-body text-center');
  const title = element('h5', 'card-title mb-2');
  const link = element('a', 'link-body-emphasis text-decoration-none', entry.domain);
  link.setAttribute('href', entry.href);
  title.append(link);
  body.append(title, makeExpiry(info.NotAfter));

  const footer = element('div', 'card-footer d-flex flex-column align-items-center gap-2');

  const certButton = element('button', 'btn btn-primary w-100', 'Cert');
  certButton.type = 'button';
  certButton.setAttribute('data-bs-toggle', 'modal');
  certButton.setAttribute('data-bs-target', '#preview');
  // Data attributes turn values into text the way the browser always does:
  // lists joined by ",", null as "null".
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

  // The bundle is named after the certificate's first DNS name. The name is
  // encoded so that characters such as "&" or "#" stay part of the value; a
  // certificate without DNS names (put into the store by hand) falls back to
  // its directory name.
  // With addresses the first entry may have been one of them, so the directory
  // name is the only safe choice.
  const firstName =
      !info.IPAddresses && Array.isArray(info.DNSNames) && info.DNSNames.length > 0 ?
      info.DNSNames[0] :
      entry.domain;
  const download = makeDownloadMenu(firstName);

  const deleteButton = element('button', 'btn btn-danger w-100 delcert', 'Delete');
  deleteButton.type = 'button';
  deleteButton.id = entry.id;

  footer.append(certButton, download, deleteButton);
  card.append(body, footer);
  // Revocation and renewal (js/lifecycle.js) add their marks and actions.
  if (typeof addLifecycle === 'function') addLifecycle(entry, body, footer);
  return card;
}

// The card's downloads: the zip bundle, the full chain, and PKCS #12, whose
// dialog (pkcs12.js) asks for a password first.
function makeDownloadMenu(name) {
  const menu = element('div', 'dropdown w-100 download-menu');
  const toggle = element('button', 'btn btn-primary w-100 dropdown-toggle', 'Download');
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

document.getElementById('cards').addEventListener('click', async (event) => {
  const button = event.target.closest('.delcert');
  if (!button) return;
  if (!confirm('Are you sure you want to delete this certificate?')) return;
  try {
    const entry = Array.isArray(certificates) ?
        certificates.find((candidate) => candidate.id === button.id) :
        undefined;
    if (!entry) throw new Error('certificate ' + button.id + ' is no longer listed');
    const result = await postJson('/api/certs/delete', {domain: entry.domain});
    if (result?.status === 'success') {
      getCerts();
      alert('Certificate deleted successfully');
    } else {
      alert('Failed to delete certificate');
    }
  } catch (error) {
    if (!(error instanceof LoginRequired)) console.error('Error deleting certificate:', error);
    alertFailure('An error occurred while deleting the certificate', error);
  }
});

getCerts();
