'use strict';

// The audit log dialog: the most recent entries from /api/audit, read each
// time the dialog opens. Every value is set as text, never as markup: names
// and error texts come from clients.
(() => {
  const dialog = document.getElementById('audit_log');
  const rows = document.getElementById('audit_entries');
  const status = document.getElementById('audit_status');

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text ?? '';
    if (className) td.className = className;
    return td;
  }

  function row(entry) {
    const tr = document.createElement('tr');
    tr.append(
      cell((entry.time ?? '').replace('T', ' ').replace('Z', ''), 'text-nowrap'),
      cell(entry.client),
      cell(entry.user),
      cell(entry.action),
      cell(entry.name, 'text-break'),
      cell(entry.serial, 'font-monospace small'),
    );
    const ok = entry.result === 'success';
    const result = cell(ok ? 'success' : `failure ${entry.status ?? ''}`.trim());
    result.classList.add(ok ? 'text-success' : 'text-danger');
    if (!ok && entry.error) result.title = entry.error;
    tr.append(result);
    return tr;
  }

  // Filters by user and action over the entries read so far; their lists
  // offer the values seen.
  const filterUser = document.getElementById('audit_filter_user');
  const filterAction = document.getElementById('audit_filter_action');
  let loaded = [];

  function options(listId, values) {
    document.getElementById(listId).replaceChildren(...[...new Set(values)].sort().map((v) => {
      const option = document.createElement('option');
      option.value = v;
      return option;
    }));
  }

  function render() {
    const who = filterUser.value.trim().toLowerCase();
    const what = filterAction.value.trim().toLowerCase();
    const shown = loaded.filter((e) =>
      (!who || (e.user ?? '').toLowerCase().includes(who)) &&
      (!what || (e.action ?? '').toLowerCase().includes(what)));
    rows.replaceChildren(...shown.map(row));
    options('audit_users', loaded.map((e) => e.user ?? '').filter((u) => u));
    options('audit_actions', loaded.map((e) => e.action ?? '').filter((a) => a));
    const filtered = who || what ? ` (${shown.length} shown by the filters)` : '';
    status.textContent = loaded.length === 0
      ? 'No changes recorded yet.'
      : `The most recent ${loaded.length} changes, newest first${filtered}.`;
  }
  filterUser.addEventListener('input', render);
  filterAction.addEventListener('input', render);

  const older = document.getElementById('audit_older');
  let next = null;  // the older page the last answer named in its Link header

  // The first page when the dialog opens; "Older" appends the next one.
  async function load(url = '/api/audit') {
    if (url === '/api/audit') {
      rows.replaceChildren();
      loaded = [];
    }
    older.hidden = true;
    status.textContent = 'Loading…';
    try {
      const response = await fetch(url, {headers: {Accept: 'application/json'}});
      if (!response.ok) throw new Error((await response.text()).trim() || response.statusText);
      const entries = await response.json();
      next = /<([^>]+)>;\s*rel="next"/.exec(response.headers.get('Link') ?? '')?.[1] ?? null;
      loaded.push(...entries);
      render();
      older.hidden = next === null;
    } catch (error) {
      status.textContent = `The audit log could not be read: ${error.message}`;
    }
  }

  dialog.addEventListener('show.bs.modal', () => load());
  older.addEventListener('click', () => next && load(next));
})();
