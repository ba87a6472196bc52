'use strict';

// The CA dialog: the hierarchy (root and issuing intermediates with their
// state, validity and fingerprints) and the acts on it: a new intermediate
// (its key password shown once, gone when the dialog closes), the key password
// again, revoking an intermediate, exporting and strengthening the root key,
// taking the root offline, and signing the root's CRL. While the root is
// offline, its acts send the chosen root.key file with that one request.
// Every text from the server goes in through textContent, never as markup.
(() => {
  const byId = (id) => document.getElementById(id);
  const kDay = 24 * 3600 * 1000;
  let offline = false;

  function show(id, text) {
    byId(id).textContent = text;
    byId(id).classList.toggle('d-none', !text);
  }

  async function answerText(response) {
    const text = (await response.text()).trim();
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed.message === 'string') return parsed.message;
    } catch {
      // plain text
    }
    return text || `HTTP ${response.status}`;
  }

  const day = (iso) => (iso ? iso.slice(0, 10) : '—');

  // One line of the hierarchy: name, badges, dates and the fingerprint.
  function entry(level, name, badges, notAfter, sha256, extra) {
    const item = document.createElement('li');
    item.className = 'mb-2' + (level ? ' ms-4 border-start ps-2' : '');
    const title = document.createElement('div');
    const strong = document.createElement('strong');
    strong.textContent = name;
    title.append(strong);
    for (const [text, kind] of badges) {
      const badge = document.createElement('span');
      badge.className = `badge ms-2 text-bg-${kind}`;
      badge.textContent = text;
      title.append(badge);
    }
    const details = document.createElement('div');
    details.className = 'small';
    details.textContent = `valid until ${day(notAfter)}${extra ? ` · ${extra}` : ''}`;
    const print = document.createElement('div');
    print.className = 'small font-monospace text-break text-body-secondary';
    print.textContent = `SHA-256 ${sha256}`;
    item.append(title, details, print);
    return item;
  }

  function warnings(ca) {
    const out = [];
    if (ca.IssuingState === 'locked') {
      out.push('The issuing intermediate is locked: issuance answers 503 until an admin logs in ' +
               'with the root password or ISSUING_KEY_PASSWORD_FILE opens it at start.');
    }
    if (ca.RootOffline && ca.RootCrlNextUpdate &&
        new Date(ca.RootCrlNextUpdate).getTime() - Date.now() < 30 * kDay) {
      out.push(`The root is offline and its CRL runs out on ${day(ca.RootCrlNextUpdate)}: ` +
               'sign it anew with the root key file.');
    }
    return out.join(' ');
  }

  async function refresh() {
    const response = await fetch('/api/ca');
    if (!response.ok) {
      show('ca_error', await answerText(response));
      return;
    }
    const ca = await response.json();
    offline = ca.RootOffline === true;
    const list = byId('ca_hierarchy');
    list.replaceChildren(entry(0, ca.CommonName, [
      offline ? ['root offline', 'warning'] : ['root online', 'secondary'],
    ], ca.NotAfter, ca.SHA256, ca.RootCrlNextUpdate ? `CRL until ${day(ca.RootCrlNextUpdate)}` : ''));
    const intermediates = ca.Intermediates || [];
    for (const i of intermediates) {
      const kind = {current: 'success', retired: 'secondary', revoked: 'danger'}[i.State] || 'secondary';
      const badges = [[i.State, kind]];
      if (i.State !== 'revoked') badges.push(i.Unlocked ? ['unlocked', 'info'] : ['locked', 'warning']);
      list.append(entry(1, i.CommonName, badges, i.NotAfter, i.SHA256, `id ${i.Id}`));
    }
    show('ca_warning', warnings(ca));
    const hasCurrent = intermediates.some((i) => i.State === 'current');
    byId('ca_create').textContent = hasCurrent ? 'Create new intermediate (rollover)' : 'Create intermediate';
    byId('ca_root_key_box').classList.toggle('d-none', !offline);
    byId('ca_root_online').classList.toggle('d-none', offline);
    byId('ca_offline_words').classList.toggle('d-none', !hasCurrent);
    byId('ca_offline_box').classList.toggle('d-none', !hasCurrent);
    const select = byId('ca_revoke_id');
    select.replaceChildren();
    for (const i of intermediates.filter((x) => x.State !== 'revoked')) {
      const option = document.createElement('option');
      option.value = i.Id;
      option.textContent = `${i.CommonName} (${i.State})`;
      select.append(option);
    }
    byId('ca_revoke_box').classList.toggle('d-none', select.options.length === 0);
  }

  // The password, and the root key file's text while the root is offline.
  async function credentials() {
    const body = {password: byId('ca_password').value};
    const file = byId('ca_root_key').files[0];
    if (offline && file) body.rootKey = await file.text();
    return body;
  }

  async function act(path, extra, done) {
    show('ca_error', '');
    show('ca_done', '');
    const response = await fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({...(await credentials()), ...extra}),
    });
    if (!response.ok) {
      show('ca_error', await answerText(response));
      return;
    }
    await done(response);
    await refresh();
  }

  function showKeyPassword(password) {
    byId('ca_key_password').textContent = password;
    byId('ca_key_box').classList.toggle('d-none', !password);
  }

  function addMenuButton() {
    const acme = byId('acme_button');
    if (!acme || byId('ca_button')) return;
    const item = document.createElement('li');
    item.className = 'nav-item';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-primary';
    button.id = 'ca_button';
    button.dataset.bsToggle = 'modal';
    button.dataset.bsTarget = '#ca';
    button.textContent = 'CA';
    item.append(button);
    acme.closest('li').before(item);
  }

  function forget() {
    showKeyPassword('');
    for (const id of ['ca_password', 'ca_new_password', 'ca_confirm', 'ca_root_key']) byId(id).value = '';
  }

  document.addEventListener('DOMContentLoaded', () => {
    addMenuButton();
    byId('ca').addEventListener('show.bs.modal', () => {
      show('ca_error', '');
      show('ca_done', '');
      forget();
      refresh();
    });
    byId('ca').addEventListener('hidden.bs.modal', forget);
    byId('ca_form').addEventListener('submit', (event) => event.preventDefault());
    byId('ca_create').addEventListener('click', () => act('/api/ca/intermediate', {
      keytype: byId('ca_keytype').value,
      validityyears: Number(byId('ca_years').value),
    }, async (response) => {
      const made = await response.json();
      showKeyPassword(made.keyPassword);
      show('ca_done', `Intermediate ${made.id} created: it signs from now on.`);
    }));
    byId('ca_show_password').addEventListener('click', () => act('/api/ca/keypassword', {},
      async (response) => showKeyPassword((await response.json()).keyPassword)));
    byId('ca_revoke').addEventListener('click', () => act('/api/ca/intermediate/revoke',
      {id: byId('ca_revoke_id').value, reason: 'keyCompromise'},
      async () => show('ca_done', 'Intermediate revoked.')));
    byId('ca_export').addEventListener('click', () => act('/api/ca/root/export', {}, async (response) => {
      const link = document.createElement('a');
      link.href = URL.createObjectURL(await response.blob());
      link.download = 'root.key';
      link.click();
      URL.revokeObjectURL(link.href);
      show('ca_done', 'root.key saved: keep it offline, apart from its password.');
    }));
    byId('ca_rekey').addEventListener('click', () => {
      const extra = byId('ca_new_password').value ? {newPassword: byId('ca_new_password').value} : {};
      act('/api/ca/root/rekey', extra, async () => show('ca_done', 'The root key file was rewritten.'));
    });
    byId('ca_offline').addEventListener('click', () => act('/api/ca/root/offline',
      {confirm: byId('ca_confirm').value},
      async () => show('ca_done', 'The root is offline: its key is no longer on this server.')));
    byId('ca_root_crl').addEventListener('click', () => act('/api/ca/root/crl', {},
      async () => show('ca_done', 'The root CRL was signed.')));
  });
})();
