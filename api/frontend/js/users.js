'use strict';

// The Users dialog (admin): the accounts with their roles, second factor and
// last login; adding one, changing a role, removing a second factor,
// deleting. Its menu button appears only for an admin. Every value from the
// server goes in as text, never as markup.
(() => {
  const byId = (id) => document.getElementById(id);

  async function answerText(response) {
    return (await response.text()).trim() || `HTTP ${response.status}`;
  }

  function showError(text) {
    byId('users_error').textContent = text;
  }

  async function post(path, body) {
    const response = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(await answerText(response));
    return response;
  }

  // Runs a change, shows its failure, and reads the list again.
  async function change(path, body) {
    try {
      await post(path, body);
      showError('');
    } catch (error) {
      if (error.name !== 'LoginRequired') showError(error.message);
    }
    await refresh();
  }

  function cell(content) {
    const td = document.createElement('td');
    td.append(content);
    return td;
  }

  function row(account) {
    const tr = document.createElement('tr');
    const role = document.createElement('select');
    role.className = 'form-select form-select-sm';
    role.setAttribute('aria-label', `Role of ${account.name}`);
    for (const name of ['viewer', 'operator', 'admin']) {
      const option = new Option(name, name, false, name === account.role);
      role.append(option);
    }
    role.addEventListener('change', () =>
      change('/api/users/role', {name: account.name, role: role.value}));
    const actions = document.createElement('div');
    actions.className = 'd-flex gap-1 justify-content-end';
    if (account.twoFactor) {
      const off = document.createElement('button');
      off.type = 'button';
      off.className = 'btn btn-outline-secondary btn-sm';
      off.textContent = 'Remove second factor';
      off.addEventListener('click', () => change('/api/users/totp/delete', {name: account.name}));
      actions.append(off);
    }
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-outline-danger btn-sm';
    remove.textContent = 'Delete';
    remove.setAttribute('aria-label', `Delete ${account.name}`);
    remove.addEventListener('click', () => {
      if (confirm(`Delete the account ${account.name}? Its sessions and tokens end now.`)) {
        change('/api/users/delete', {name: account.name});
      }
    });
    actions.append(remove);
    tr.append(
      cell(account.name),
      cell(role),
      cell(account.twoFactor ? 'on' : 'off'),
      cell((account.lastLogin ?? 'never').replace('T', ' ').replace('Z', '')),
      cell(actions),
    );
    return tr;
  }

  async function refresh() {
    try {
      const response = await fetch('/api/users');
      if (!response.ok) throw new Error(await answerText(response));
      const {users} = await response.json();
      byId('users_rows').replaceChildren(...users.map(row));
      byId('users_mode').textContent = users.length === 0 ?
        'No accounts yet: the root password logs in as the administrator. The first account ' +
          'must be an admin; once it exists, everyone logs in with their own name, and the root ' +
          'password only unlocks what needs the root key.' :
        'Admins do everything; operators issue, sign, renew, revoke and download keys; viewers ' +
          'list and download certificates and chains.';
    } catch (error) {
      if (error.name !== 'LoginRequired') showError(error.message);
    }
  }

  async function addMenuButton() {
    let me;
    try {
      const response = await fetch('/api/users/me');
      if (!response.ok) return;
      me = await response.json();
    } catch {
      return;
    }
    byId('users_button')?.closest('li').remove();
    if (me.role !== 'admin' || me.user === '') return;
    const anchor = byId('account_button') ?? byId('acme_button');
    if (!anchor) return;
    const item = document.createElement('li');
    item.className = 'nav-item';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-primary';
    button.id = 'users_button';
    button.dataset.bsToggle = 'modal';
    button.dataset.bsTarget = '#users';
    button.textContent = 'Users';
    item.append(button);
    anchor.closest('li').after(item);
  }

  document.addEventListener('DOMContentLoaded', () => {
    addMenuButton();
    // After a login (the first account ends the root password's session, so
    // one follows its creation) the button and an open dialog are read again.
    document.addEventListener('vantro:login', () => {
      addMenuButton();
      if (byId('users').classList.contains('show')) refresh();
    });
    byId('users').addEventListener('show.bs.modal', () => {
      showError('');
      refresh();
    });
    byId('users_form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const password = byId('users_password');
      try {
        await post('/api/users', {
          name: byId('users_name').value.trim(),
          password: password.value,
          role: byId('users_role').value,
        });
        byId('users_form').reset();
        showError('');
      } catch (error) {
        password.value = '';
        if (error.name !== 'LoginRequired') showError(error.message);
      }
      await refresh();
    });
  });
})();
