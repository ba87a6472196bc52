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

function showTrustInfo(info) {
  const date = (text) => (text ? new Date(text).toLocaleString() : '?');
  document.getElementById('trust_subject').textContent = info.Subject || info.CommonName;
  document.getElementById('trust_validity').textContent =
      `${date(info.NotBefore)} – ${date(info.NotAfter)}`;
  document.getElementById('trust_fingerprint').textContent = info.SHA256;
}

document.getElementById('trust_ca').addEventListener('show.bs.modal', async () => {
  const missing = document.getElementById('trust_missing');
  const details = document.getElementById('trust_details');
  const address = window.location.origin + '/ca.crt';
  document.getElementById('trust_address').textContent = address;
  drawQrCode(document.getElementById('trust_qr'), address);
  try {
    const response = await fetch(window.location.origin + '/api/ca');
    const found = response.ok;
    missing.classList.toggle('d-none', found);
    details.classList.toggle('d-none', !found);
    if (found) showTrustInfo(await response.json());
  } catch (error) {
    console.error('Error fetching the root certificate:', error);
    missing.classList.remove('d-none');
    details.classList.add('d-none');
  }
});
