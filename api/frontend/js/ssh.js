'use strict';

// The SSH dialog: the CA keys' state, making them with the root password
// (their own password shown once, gone when the dialog closes), the lines to
// paste into sshd_config and known_hosts with copy buttons, and a form that
// signs a pasted public key. Its menu button is added here, next to ACME's.
// Every text from the server goes in through textContent or a value, never
// as markup.
(() => {
  const byId = (id) => document.getElementById(id);

  function showError(text) {
    byId('ssh_error').textContent = text;
    byId('ssh_error').classList.toggle('d-none', !text);
  }

  function showKeyPassword(password) {
    byId('ssh_key_password').textContent = password;
    byId('ssh_key_box').classList.toggle('d-none', !password);
  }

  async function answerText(response) {
    return (await response.text()).trim() || `HTTP ${response.status}`;
  }

  async function refresh() {
    const response = await fetch('/api/ssh/ca');
    if (!response.ok) {
      byId('ssh_state').textContent = await answerText(response);
      return;
    }
    const ca = await response.json();
    byId('ssh_state').textContent = ca.state;
    byId('ssh_create_form').classList.toggle('d-none', ca.state !== 'absent');
    byId('ssh_keys').classList.toggle('d-none', ca.state === 'absent');
    if (ca.state === 'absent') return;
    byId('ssh_user_ca').value = ca.userKey;
    byId('ssh_known_hosts').value = `@cert-authority * ${ca.hostKey}`;
    byId('ssh_sshd_config').value =
      'TrustedUserCAKeys /etc/ssh/vantro_user_ca.pub\n' +
      'HostCertificate /etc/ssh/ssh_host_ed25519_key-cert.pub';
  }

  async function copy(id) {
    const field = byId(id);
    try {
      await navigator.clipboard.writeText(field.value);
    } catch {
      // Without a secure context there is no clipboard API: select the text
      // so that the usual shortcut copies it.
      field.select();
    }
  }

  function addMenuButton() {
    const acme = byId('acme_button');
    if (!acme || byId('ssh_button')) return;
    const item = document.createElement('li');
    item.className = 'nav-item';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-primary';
    button.id = 'ssh_button';
    button.dataset.bsToggle = 'modal';
    button.dataset.bsTarget = '#ssh';
    button.textContent = 'SSH';
    item.append(button);
    acme.closest('li').after(item);
  }

  document.addEventListener('DOMContentLoaded', () => {
    addMenuButton();
    byId('ssh').addEventListener('show.bs.modal', () => {
      showError('');
      showKeyPassword('');
      byId('ssh_result').classList.add('d-none');
      refresh();
    });
    byId('ssh').addEventListener('hidden.bs.modal', () => showKeyPassword(''));
    for (const button of document.querySelectorAll('[data-ssh-copy]')) {
      button.addEventListener('click', () => copy(button.dataset.sshCopy));
    }
    byId('ssh_create_form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const response = await fetch('/api/ssh/ca', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({password: byId('ssh_password').value}),
      });
      byId('ssh_password').value = '';
      if (!response.ok) {
        showError(await answerText(response));
        return;
      }
      showError('');
      showKeyPassword((await response.json()).keyPassword);
      await refresh();
    });
    byId('ssh_sign_form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const request = {
        publicKey: byId('ssh_public_key').value.trim(),
        kind: byId('ssh_kind').value,
        principals: byId('ssh_principals').value.split(/\s+/).filter((p) => p !== ''),
        validityhours: Number(byId('ssh_hours').value),
      };
      const keyId = byId('ssh_key_id').value.trim();
      if (keyId) request.keyId = keyId;
      const response = await fetch('/api/ssh/sign', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(request),
      });
      if (!response.ok) {
        byId('ssh_result').classList.add('d-none');
        showError(await answerText(response));
        return;
      }
      showError('');
      const signed = await response.json();
      byId('ssh_certificate').value = signed.certificate;
      byId('ssh_serial').textContent = signed.serial;
      byId('ssh_result').classList.remove('d-none');
    });
  });
})();
