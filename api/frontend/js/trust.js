'use strict';

// The "Trust this CA" dialog: the root's subject, validity and fingerprint
// (computed by the server: the page may be served over plain HTTP to a LAN
// address, where the browser offers no Web Crypto), the downloads, and a QR
// code of the certificate's address for phones.

// The QR code is drawn as SVG elements, dark modules as one path on a white
// square with the four-module quiet zone the standard asks for, so it reads
// in the dark theme too.
function drawQrCode(target, text) {
  const code = qrcode(0, 'M');
  code.addData(text);
  code.make();
  const quiet = 4;
  const modules = code.getModuleCount();
  const size = modules + 2 * quiet;
  let path = '';
  for (let row = 0; row < modules; row++) {
    for (let col = 0; col < modules; col++) {
      if (code.isDark(row, col)) path += `M${col + quiet} ${row + quiet}h1v1h-1z`;
    }
  }
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${size} ${size}`);
  svg.setAttribute('width', String(size * 5));
  svg.setAttribute('height', String(size * 5));
  svg.setAttribute('shape-rendering', 'crispEdges');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', text);
  const background = document.createElementNS(ns, 'rect');
  background.setAttribute('width', String(size));
  background.setAttribute('height', String(size));
  background.setAttribute('fill', '#fff');
  const dark = document.createElementNS(ns, 'path');
  dark.setAttribute('d', path);
  dark.setAttribute('fill', '#000');
  svg.append(background, dark);
  target.replaceChildren(svg);
}

// The fingerprint with a break opportunity after each colon only, so that a
// narrow screen never splits a byte's two digits.
function showFingerprint(target, text) {
  target.replaceChildren();
  String(text ?? '').split(':').forEach((pair, index, all) => {
    target.append(document.createTextNode(index < all.length - 1 ? pair + ':' : pair));
    if (index < all.length - 1) target.append(document.createElement('wbr'));
  });
}

function showTrustInfo(info) {
  const date = (text) => (text ? new Date(text).toLocaleString() : '?');
  document.getElementById('trust_subject').textContent = info.Subject || info.CommonName;
  document.getElementById('trust_validity').textContent =
      `${date(info.NotBefore)} – ${date(info.NotAfter)}`;
  showFingerprint(document.getElementById('trust_fingerprint'), info.SHA256);
}

function isLoopback(hostname) {
  return hostname === 'localhost' || hostname === '[::1]' || /^127\./.test(hostname);
}

// The QR code's address: the server's plain-HTTP address when it has one (a
// phone that does not trust the CA yet can fetch it without a warning), else
// the page's own. On the server itself, or over HTTPS without a plain
// address, a warning says so and the user may type the address to encode.
function showQrAddress(plainUrl) {
  const address = plainUrl || window.location.origin + '/ca.crt';
  const input = document.getElementById('trust_address_input');
  const warning = document.getElementById('trust_qr_warning');
  let note = '';
  if (!plainUrl && isLoopback(window.location.hostname)) {
    note = 'This page is open on the server itself: a phone cannot reach this address. ' +
        'Type the address the phone should use below.';
  } else if (!plainUrl && window.location.protocol === 'https:') {
    note = 'A phone that does not trust this CA yet gets a warning at this https address; ' +
        'PLAIN_HTTP_PORT gives it a plain one.';
  }
  warning.textContent = note;
  warning.classList.toggle('d-none', note === '');
  input.value = address;
  drawAddress(address);
}

function drawAddress(address) {
  document.getElementById('trust_address').textContent = address;
  drawQrCode(document.getElementById('trust_qr'), address);
}

document.getElementById('trust_address_input').addEventListener('input', (event) => {
  const typed = event.target.value.trim();
  if (typed !== '') drawAddress(typed);
});

document.getElementById('trust_ca').addEventListener('show.bs.modal', async () => {
  const missing = document.getElementById('trust_missing');
  const details = document.getElementById('trust_details');
  const dialog = document.getElementById('trust_ca');
  clearNotices(dialog);
  showQrAddress('');
  try {
    // Public: read without the login check, so a family member without the
    // password gets it too.
    const response = await fetch(window.location.origin + '/api/ca');
    const found = response.ok;
    // Only a 404 means there is no root; anything else is shown as it is.
    missing.classList.toggle('d-none', found || response.status !== 404);
    details.classList.toggle('d-none', !found);
    if (found) {
      const info = await response.json();
      showQrAddress(info.PlainURL || '');
      showTrustInfo(info);
    } else if (response.status !== 404) {
      notify('The root CA could not be read: ' + (await failureReason(response)),
             {kind: 'error', where: dialog});
    }
  } catch (error) {
    console.error('Error fetching the root certificate:', error);
    details.classList.add('d-none');
    showFailure('The root CA could not be read', error, dialog);
  }
});
