'use strict';

// The "Sign a request" dialog: a PKCS #10 request pasted or dropped as a
// file, the names the certificate would carry (asked of the server with a
// dry run, which signs nothing), then the signature with the root password.
// Its menu button is added here, after the new-certificate button. Texts
// from the server go in through textContent only.
(() => {
  const byId = (id) => document.getElementById(id);
  const dialog = byId('sign_request');
  const form = byId('sign_request_form');
  const csr = byId('sign_csr');
  const names = byId('sign_names');
  const profile = byId('sign_profile');
  let checked = 0;  // the latest dry run; older answers are dropped

  function addMenuButton() {
    const create = document.querySelector('[data-bs-target="#create_certificate"]');
    if (!create || byId('sign_button')) return;
    const item = document.createElement('li');
    item.className = 'nav-item';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-primary';
    button.id = 'sign_button';
    button.textContent = 'Sign a request';
    button.dataset.bsToggle = 'modal';
    button.dataset.bsTarget = '#sign_request';
    item.append(button);
    create.closest('li').after(item);
  }

  function showNames(text, kind) {
    names.textContent = text;
    names.className = `alert small py-2 alert-${kind}`;
  }

  // DER from a file becomes PEM, so the request body stays text.
  async function readRequestFile(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const text = new TextDecoder().decode(bytes);
    if (text.includes('-----BEGIN')) return text;
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    const lines = btoa(binary).match(/.{1,64}/g) || [];
    return `-----BEGIN CERTIFICATE REQUEST-----\n${lines.join('\n')}\n-----END CERTIFICATE REQUEST-----\n`;
  }

  async function check() {
    const mine = ++checked;
    if (csr.value.trim() === '') {
      showNames('No request yet.', 'secondary');
      return;
    }
    try {
      const found = await postJson('/api/certs/sign',
                                   {csr: csr.value, profile: profile.value, dryrun: true});
      if (mine !== checked) return;
      const parts = [];
      if (found.names.length > 0) parts.push(`Names: ${found.names.join(', ')}`);
      if (found.email.length > 0) parts.push(`E-mail: ${found.email.join(', ')}`);
      if (found.commonname) parts.push(`Common name: ${found.commonname}`);
      parts.push(`Stored as: ${found.domain}`);
      showNames(parts.join(' · '), 'success');
    } catch (error) {
      if (mine !== checked) return;
      showNames(error.message, 'danger');
    }
  }

  async function takeFile(file) {
    if (!file) return;
    csr.value = await readRequestFile(file);
    check();
  }

  document.addEventListener('DOMContentLoaded', () => {
    addMenuButton();
    let timer;
    csr.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(check, 300);
    });
    profile.addEventListener('change', check);
    byId('sign_file').addEventListener('change', (event) => takeFile(event.target.files[0]));
    csr.addEventListener('dragover', (event) => event.preventDefault());
    csr.addEventListener('drop', (event) => {
      event.preventDefault();
      takeFile(event.dataTransfer.files[0]);
    });
    dialog.addEventListener('show.bs.modal', () => clearNotices(dialog));
    dialog.addEventListener('shown.bs.modal', () => csr.focus());
    // The root password does not outlive the dialog.
    dialog.addEventListener('hidden.bs.modal', () => (byId('sign_password').value = ''));

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const body = {csr: csr.value, password: byId('sign_password').value};
      if (profile.value !== 'server') body.profile = profile.value;
      const days = parseInt(byId('sign_validitydays').value, 10);
      if (!Number.isNaN(days)) body.validitydays = days;
      clearNotices(dialog);
      await withBusy(byId('sign_submit'), async () => {
        try {
          const result = await postJson('/api/certs/sign', body);
          if (result?.status === 'success') {
            getCerts();
            hideModal(dialog);
            form.reset();
            showNames('No request yet.', 'secondary');
            notify(`Certificate signed successfully: ${result.domain}`);
          } else {
            notify('Failed to sign the request:', {kind: 'error', where: dialog});
          }
        } catch (error) {
          showFailure('Signing failed:', error, dialog);
        }
      });
    });
  });
})();
