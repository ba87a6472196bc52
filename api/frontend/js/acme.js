'use strict';

// The ACME dialog: the state of the online intermediate, enabling (or
// unlocking) it with the root password, its key's password on request (kept
// only in the dialog's text while it is open, gone when it closes), keys for
// external account binding, and the certificates ACME issued with a revoke
// button each. Every text from the server goes in through textContent, never
// as markup.
(() => {
  const byId = (id) => document.getElementById(id);

  function showError(text) {
    const error = byId('acme_error');
    error.textContent = text;
    error.classList.toggle('d-none', !text);
  }

  async function answerText(response) {
    return (await response.text()).trim() || `HTTP ${response.status}`;
  }

  function certRow(cert) {
    const row = document.createElement('tr');
    const names = document.createElement('td');
    names.textContent = cert.names.join(', ');
    const account = document.createElement('td');
    account.textContent = cert.account;
    const expires = document.createElement('td');
    expires.textContent = new Date(cert.notAfter * 1000).toISOString().slice(0, 10);
    const action = document.createElement('td');
    if (cert.revoked) {
      action.textContent = 'revoked';
    } else {
      const revoke = document.createElement('button');
      revoke.type = 'button';
      revoke.className = 'btn btn-outline-danger btn-sm';
      revoke.textContent = 'Revoke';
      revoke.addEventListener('click', async () => {
        const response = await fetch('/api/acme/certs', {
          method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({serial: cert.serial}),
        });
        if (!response.ok) showError(await answerText(response));
        await refresh();
      });
      action.append(revoke);
    }
    row.append(names, account, expires, action);
    return row;
  }

  function showKeyPassword(password) {
    byId('acme_key_password').textContent = password;
    byId('acme_key_box').classList.toggle('d-none', !password);
  }

  function showEab(key) {
    byId('acme_eab_kid').textContent = key ? key.kid : '';
    byId('acme_eab_hmac').textContent = key ? key.hmacKey : '';
    byId('acme_eab_result').classList.toggle('d-none', !key);
  }

  // A failed request (the session ended, the server away) leaves the state
  // saying so; the next opening, or a login, reads it again.
  async function refresh() {
    byId('acme_directory').textContent = `${location.origin}/acme/directory`;
    let list = [];
    try {
      const state = await fetch('/api/acme/enable');
      byId('acme_state').textContent =
          state.ok ? (await state.json()).state : `unknown (${await answerText(state)})`;
      const certs = await fetch('/api/acme/certs');
      list = certs.ok ? await certs.json() : [];
    } catch (error) {
      byId('acme_state').textContent = error instanceof LoginRequired ?
          'unknown (log in to see it)' : 'unknown (the server cannot be reached)';
    }
    const body = byId('acme_certs').querySelector('tbody');
    body.replaceChildren(...list.map(certRow));
    byId('acme_certs').classList.toggle('d-none', list.length === 0);
    byId('acme_empty').classList.toggle('d-none', list.length !== 0);
  }

  document.addEventListener('DOMContentLoaded', () => {
    byId('acme').addEventListener('show.bs.modal', () => {
      showError('');
      showKeyPassword('');
      refresh();
    });
    // Secrets shown once leave the page with the dialog.
    byId('acme').addEventListener('hidden.bs.modal', () => {
      showKeyPassword('');
      showEab(null);
    });
    byId('acme_key_password').after(copyButton(byId('acme_key_password'), 'the key password'));
    byId('acme_eab_kid').after(copyButton(byId('acme_eab_kid'), 'the key identifier'));
    byId('acme_eab_hmac').after(copyButton(byId('acme_eab_hmac'), 'the MAC key'));
    document.addEventListener('vantro:login', () => {
      if (byId('acme').classList.contains('show')) refresh();
    });
    byId('acme_keypass_form').addEventListener('submit', async (event) => {
      event.preventDefault();
      showKeyPassword('');
      const response = await fetch('/api/acme/keypassword', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({password: byId('acme_keypass_password').value}),
      });
      byId('acme_keypass_password').value = '';
      if (!response.ok) {
        showError(await answerText(response));
        return;
      }
      showError('');
      showKeyPassword((await response.json()).keyPassword);
    });
    byId('acme_enable_form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const domains = byId('acme_domains').value.split(/[\s,]+/).filter((d) => d !== '');
      // Enabling makes a key: the button shows that work is going on.
      const response = await withBusy(byId('acme_enable'), () => fetch('/api/acme/enable', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({password: byId('acme_password').value, domains}),
      }));
      if (!response) return;
      byId('acme_password').value = '';
      if (!response.ok) {
        showError(await answerText(response));
        return;
      }
      showError('');
      showKeyPassword((await response.json()).keyPassword);
      await refresh();
    });
    byId('acme_eab').addEventListener('click', async () => {
      const response = await fetch('/api/acme/eab', {method: 'POST'});
      if (!response.ok) {
        showError(await answerText(response));
        return;
      }
      showEab(await response.json());
    });
  });
})();
