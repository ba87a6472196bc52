'use strict';

// Loaded before js/certs.js, so the cards it draws always get these actions;
// what this file uses of certs.js (element, getCerts, kDayMs) is only called
// once every deferred script has run.
// Revocation and renewal on the certificate cards, and the CRL's expiry
// warning. Both actions need the root password, asked in one dialog.

// The CRL is re-signed whenever the password is used; a CRL this close to its
// next update means nobody has done so for a long time.
const kCrlWarnWithinDays = 14;

// The card's "Revoked" badge with the date. A revoked certificate can still
// be renewed: the successor has a serial of its own.
function addLifecycle(entry, body) {
  if (!entry.revoked) return;
  // "Revoked" takes the place of "Valid" / "Expires soon": whatever the
  // dates say, relying parties with the CRL refuse the certificate.
  const badge = element('span', 'badge rounded-pill text-bg-danger revoked-badge', 'Revoked');
  const validity = body.querySelector('.expiry-badge');
  if (validity) {
    validity.replaceWith(badge);
  } else {
    body.append(badge);
  }
  const date = new Date(entry.revoked.date);
  body.append(element('div', 'small text-body-secondary revoked-date',
                      'Revoked ' + (Number.isNaN(date.getTime()) ? entry.revoked.date :
                                                                   date.toLocaleDateString())));
}

// Renew, and Revoke while not revoked; js/certs.js puts Delete after them.
function addLifecycleActions(entry, container, size) {
  const renew = element('button', 'btn btn-outline-primary renewcert' + size, 'Renew');
  renew.type = 'button';
  renew.dataset.domain = entry.domain;
  renew.setAttribute('aria-label', `Renew ${entry.domain}`);
  container.append(renew);
  if (!entry.revoked) {
    const revoke = element('button', 'btn btn-outline-danger revokecert' + size, 'Revoke');
    revoke.type = 'button';
    revoke.dataset.domain = entry.domain;
    revoke.setAttribute('aria-label', `Revoke ${entry.domain}`);
    container.append(revoke);
  }
}

// What the dialog is open for: {action: 'revoke' | 'renew', domain}.
let pendingLifecycle = null;
// Where the focus goes back to when the dialog closes: the button that opened
// it, or (once the list was drawn anew) its successor, or the search box.
let lifecycleReturn = null;

document.getElementById('lifecycle').addEventListener('hidden.bs.modal', () => {
  document.getElementById('lifecycle_password').value = '';
  if (!lifecycleReturn) return;
  const {action, domain} = lifecycleReturn;
  lifecycleReturn = null;
  const buttons = [...document.querySelectorAll(`#cards .${action}cert, #cards .renewcert`)];
  const target = buttons.find((b) => b.dataset.domain === domain) ??
      document.getElementById('cert-search');
  target.focus();
});

function openLifecycle(action, domain) {
  pendingLifecycle = {action, domain};
  lifecycleReturn = {action, domain};
  const revoking = action === 'revoke';
  document.getElementById('lifecycle_title').textContent =
      revoking ? 'Revoke certificate' : 'Renew certificate';
  document.getElementById('lifecycle_domain').textContent = domain;
  document.getElementById('lifecycle_reason_group').classList.toggle('d-none', !revoking);
  document.getElementById('lifecycle_reason').value = 'unspecified';
  document.getElementById('lifecycle_password').value = '';
  const submit = document.getElementById('lifecycle_submit');
  submit.textContent = revoking ? 'Revoke' : 'Renew';
  submit.className = 'btn ' + (revoking ? 'btn-danger' : 'btn-primary');
  clearNotices(document.getElementById('lifecycle'));
  showModal('lifecycle');
}

document.getElementById('cards').addEventListener('click', (event) => {
  const revoke = event.target.closest('.revokecert');
  if (revoke) return openLifecycle('revoke', revoke.dataset.domain);
  const renew = event.target.closest('.renewcert');
  if (renew) openLifecycle('renew', renew.dataset.domain);
});

document.getElementById('lifecycle_form').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!pendingLifecycle) return;
  const dialog = document.getElementById('lifecycle');
  const submit = document.getElementById('lifecycle_submit');
  const {action, domain} = pendingLifecycle;
  const body = {domain, password: document.getElementById('lifecycle_password').value};
  if (action === 'revoke') body.reason = document.getElementById('lifecycle_reason').value;
  document.getElementById('lifecycle_password').value = '';
  await withBusy(submit, async () => {
    try {
      const response = await fetch(window.location.origin + '/api/certs/' + action, {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(body),
      });
      const text = await response.text();
      if (!response.ok) {
        notify('Failed to ' + action + ' certificate: ' + text.trim(), {kind: 'error', where: dialog});
        document.getElementById('lifecycle_password').focus();
        return;
      }
      hideModal(dialog);
      pendingLifecycle = null;
      getCerts();
      checkCrl();
      notify(action === 'revoke' ? 'Certificate revoked successfully' :
                                   'Certificate renewed successfully');
    } catch (error) {
      if (error instanceof LoginRequired) return;
      console.error('Error during ' + action + ':', error);
      showFailure('An error occurred while trying to ' + action + ' the certificate', error, dialog);
    }
  });
});

// Shows the warning while the CRL's next update is near or past.
async function checkCrl() {
  const banner = document.getElementById('crl-warning');
  try {
    const response = await fetch('/api/crl', {method: 'GET'});
    if (!response.ok) {
      banner.classList.add('d-none');
      return;
    }
    const crl = await response.json();
    if (crl === null) {
      banner.classList.add('d-none');
      return;
    }
    const left = Date.parse(crl.nextUpdate) - Date.now();
    const soon = !Number.isNaN(left) && left <= kCrlWarnWithinDays * kDayMs;
    banner.textContent = left <= 0 ?
        'The certificate revocation list has expired. Issue, renew or revoke a certificate ' +
            '(any action with the root password) to sign a fresh one.' :
        'The certificate revocation list expires in ' + Math.ceil(left / kDayMs) +
            ' days. Any action with the root password signs a fresh one.';
    banner.classList.toggle('d-none', !soon);
  } catch (error) {
    console.error('Error checking the CRL:', error);
  }
}

document.addEventListener('DOMContentLoaded', checkCrl);
