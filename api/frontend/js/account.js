'use strict';

// "My account": who is logged in, one's own password, the second factor
// (set up with a QR code of its otpauth:// address, confirmed with a code,
// removed), and API tokens (a new one shown once). Its menu button comes
// after ACME's. Every value from the server goes in as text, never as markup.
(() => {
  const byId = (id) => document.getElementById(id);
  let me = null;

  async function answerText(response) {
    return (await response.text()).trim() || `HTTP ${response.status}`;
  }

  function showError(text) {
    byId('account_error').textContent = text;
  }

  async function post(path, body = {}) {
    const response = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(await answerText(response));
    return response;
  }

  async function attempt(work) {
    try {
      await work();
      showError('');
    } catch (error) {
      if (error.name !== 'LoginRequired') showError(error.message);
    }
  }

  const time = (t) => (t ?? 'never').replace('T', ' ').replace('Z', '');

  function tokenRow(token) {
    const tr = document.createElement('tr');
    for (const text of [token.name, token.role, token.owner, time(token.expires),
      time(token.lastUsed)]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    const td = document.createElement('td');
    td.className = 'text-end';
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-outline-danger btn-sm';
    remove.textContent = 'Delete';
    remove.setAttribute('aria-label', `Delete token ${token.name}`);
    remove.addEventListener('click', () => attempt(async () => {
      await post('/api/tokens/delete', {name: token.name});
      await refreshTokens();
    }));
    td.append(remove);
    tr.append(td);
    return tr;
  }

  async function refreshTokens() {
    const response = await fetch('/api/tokens');
    if (!response.ok) throw new Error(await answerText(response));
    byId('account_tokens').replaceChildren(...(await response.json()).tokens.map(tokenRow));
  }

  // A person's own password and second factor; the root password's session
  // (before accounts) and tokens have neither.
  async function refresh() {
    const response = await fetch('/api/users/me');
    if (!response.ok) throw new Error(await answerText(response));
    me = await response.json();
    const person = me.user !== 'root-password' && !me.user.startsWith('token:');
    byId('account_who').textContent = person ?
      `Logged in as ${me.user} (role ${me.role}).` :
      'Logged in with the root password: add accounts in the Users dialog to give people ' +
        'their own logins.';
    byId('account_person').hidden = !person;
    byId('account_username').value = me.user;
    byId('account_totp_state').textContent = me.twoFactor ?
      'On: logging in asks for a code from your authenticator app.' :
      'Off: logging in takes your password alone.';
    byId('account_totp_begin').hidden = me.twoFactor;
    byId('account_totp_remove').hidden = !me.twoFactor;
    for (const option of byId('account_token_role').options) {
      const order = ['viewer', 'operator', 'admin'];
      option.disabled = order.indexOf(option.value) > order.indexOf(me.role);
    }
    await refreshTokens();
  }

  // Only for someone logged in: the open API (REQUIRE_LOGIN=false) has no
  // one to show.
  async function addMenuButton() {
    let who;
    try {
      const response = await fetch('/api/users/me');
      who = response.ok ? await response.json() : null;
    } catch {
      who = null;
    }
    if (!who || who.user === '') {
      byId('account_button')?.closest('li').remove();
      return;
    }
    const acme = byId('acme_button');
    if (!acme || byId('account_button')) return;
    const item = document.createElement('li');
    item.className = 'nav-item';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-primary';
    button.id = 'account_button';
    button.dataset.bsToggle = 'modal';
    button.dataset.bsTarget = '#account';
    button.textContent = 'My account';
    item.append(button);
    (byId('ssh_button') ?? acme).closest('li').after(item);
  }

  function hideSetup() {
    byId('account_totp_setup').hidden = true;
    byId('account_totp_qr').replaceChildren();
    byId('account_totp_uri').textContent = '';
  }

  document.addEventListener('DOMContentLoaded', () => {
    addMenuButton();
    document.addEventListener('vantro:login', addMenuButton);
    byId('account').addEventListener('show.bs.modal', () => {
      showError('');
      hideSetup();
      byId('account_token_new').hidden = true;
      attempt(refresh);
    });
    // The secret and a new token are not left on the page.
    byId('account').addEventListener('hidden.bs.modal', () => {
      hideSetup();
      byId('account_token_text').textContent = '';
      byId('account_token_new').hidden = true;
    });
    byId('account_password_form').addEventListener('submit', (event) => {
      event.preventDefault();
      attempt(async () => {
        try {
          await post('/api/users/password',
              {password: byId('account_old').value, newPassword: byId('account_new').value});
        } finally {
          byId('account_password_form').reset();
        }
        byId('account_totp_state').textContent = 'Password changed.';
      });
    });
    byId('account_totp_begin').addEventListener('click', () => attempt(async () => {
      const {uri} = await (await post('/api/users/totp')).json();
      drawQrCode(byId('account_totp_qr'), uri);
      byId('account_totp_uri').textContent = uri;
      byId('account_totp_setup').hidden = false;
      byId('account_totp_code').focus();
    }));
    byId('account_totp_form').addEventListener('submit', (event) => {
      event.preventDefault();
      attempt(async () => {
        try {
          await post('/api/users/totp/confirm', {code: byId('account_totp_code').value.trim()});
        } finally {
          byId('account_totp_code').value = '';
        }
        hideSetup();
        await refresh();
      });
    });
    byId('account_totp_remove').addEventListener('click', () => attempt(async () => {
      await post('/api/users/totp/delete', {});
      await refresh();
    }));
    byId('account_token_form').addEventListener('submit', (event) => {
      event.preventDefault();
      attempt(async () => {
        const answer = await (await post('/api/tokens', {
          name: byId('account_token_name').value.trim(),
          role: byId('account_token_role').value,
          days: Number(byId('account_token_days').value),
        })).json();
        byId('account_token_text').textContent = answer.token;
        byId('account_token_new').hidden = false;
        byId('account_token_name').value = '';
        await refreshTokens();
      });
    });
  });
})();
