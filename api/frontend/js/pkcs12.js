'use strict';

// The PKCS #12 dialog of a certificate card: asks for the file's password and
// form, fetches the file and saves it. The password leaves the form as soon
// as the request is sent.

const pkcs12Dialog = document.getElementById('pkcs12');
const pkcs12Form = document.getElementById('pkcs12_form');

// Saves a fetched file under a name, as a link with the download attribute
// would.
function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  // The download has started by now; the address is no longer needed.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

pkcs12Dialog.addEventListener('show.bs.modal', (event) => {
  const domain = event.relatedTarget?.dataset.domain ?? '';
  pkcs12Dialog.dataset.domain = domain;
  document.getElementById('pkcs12_domain').textContent = domain;
  pkcs12Form.reset();
});

// The file's password does not outlive the dialog.
pkcs12Dialog.addEventListener('hidden.bs.modal', () => pkcs12Form.reset());

pkcs12Form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const domain = pkcs12Dialog.dataset.domain;
  const passwordInput = document.getElementById('pkcs12_password');
  const repeatInput = document.getElementById('pkcs12_repeat');
  if (passwordInput.value !== repeatInput.value) {
    notify('The passwords differ', {kind: 'error', where: pkcs12Dialog,
                                    explanation: 'Type the same password in both fields.'});
    repeatInput.focus();
    return;
  }
  const body = JSON.stringify({
    domain,
    password: passwordInput.value,
    legacy: document.getElementById('pkcs12_legacy').checked,
  });
  passwordInput.value = '';
  repeatInput.value = '';
  // The Apple profile holds the same identity and the root in one file.
  const apple = document.getElementById('pkcs12_apple').checked;
  clearNotices(pkcs12Dialog);
  await withBusy(document.getElementById('pkcs12_download'), async () => {
    try {
      const route = apple ? '/api/certs/mobileconfig/' : '/api/certs/pkcs12';
      const response = await fetch(window.location.origin + route, {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body,
      });
      if (!response.ok) {
        notify('An error occurred: ' + (await failureReason(response)),
               {kind: 'error', where: pkcs12Dialog});
        return;
      }
      saveBlob(await response.blob(), domain + (apple ? '.mobileconfig' : '.p12'));
      hideModal(pkcs12Dialog);
    } catch (error) {
      if (error instanceof LoginRequired) return;
      console.error('Error fetching the PKCS #12 file:', error);
      showFailure('An error occurred while fetching the PKCS #12 file', error, pkcs12Dialog);
    }
  });
});
