'use strict';

// The notifications dialog: the expiry-notice settings as the server read
// them at start (read-only: they live in vantro.conf), the channels' last
// outcomes, and a button that sends a test notice to every channel. Its menu
// button is added here, after the audit log's. Every text from the server
// goes in through textContent, never as markup.
(() => {
  const byId = (id) => document.getElementById(id);

  function interval(seconds) {
    for (const [unit, size] of [['d', 86400], ['h', 3600], ['m', 60]]) {
      if (seconds % size === 0) return `${seconds / size}${unit}`;
    }
    return `${seconds}s`;
  }

  function time(text) {
    return text ? text.replace('T', ' ').replace('Z', ' UTC') : '';
  }

  function setting(term, value) {
    const dt = document.createElement('dt');
    dt.className = 'col-sm-4';
    dt.textContent = term;
    const dd = document.createElement('dd');
    dd.className = 'col-sm-8 text-break';
    dd.textContent = value;
    return [dt, dd];
  }

  function outcomeRow(o) {
    const tr = document.createElement('tr');
    const cells = [[time(o.at), 'text-nowrap'], [o.channel, ''], [o.what, 'text-break']];
    for (const [text, className] of cells) {
      const td = document.createElement('td');
      td.textContent = text ?? '';
      td.className = className;
      tr.append(td);
    }
    const result = document.createElement('td');
    result.textContent = o.ok ? 'sent' : `failed: ${o.error}`;
    result.className = o.ok ? 'text-success' : 'text-danger';
    tr.append(result);
    return tr;
  }

  function show(s) {
    const list = [
      ...setting('Check every', interval(s.interval)),
      ...setting('Thresholds', s.days.map((d) => (d === 1 ? '1 day' : `${d} days`)).join(', ')),
      ...setting('Webhook', s.webhook ? `${s.webhook.url} (${s.webhook.format})` : 'not set'),
    ];
    if (s.email) {
      list.push(
        ...setting('Mail relay', `${s.email.url}${s.email.insecure ? ' (STARTTLS not required)' : ''}`),
        ...setting('Relay user', s.email.user || 'none'),
        ...setting('From', s.email.from),
        ...setting('To', s.email.to.join(', ')),
      );
    } else {
      list.push(...setting('E-mail', 'not set'));
    }
    list.push(...setting('Link in notices', s.link || 'not set (PUBLIC_URL)'));
    list.push(...setting('Last check', s.lastCheck ? time(s.lastCheck) : 'none yet'));
    byId('notify_settings').replaceChildren(...list);
    byId('notify_state').textContent = s.configured
      ? 'Notices are on.'
      : 'No channel is configured: set NOTIFY_WEBHOOK_URL or NOTIFY_SMTP_URL in vantro.conf.';
    byId('notify_test').disabled = !s.configured;
    byId('notify_recent').replaceChildren(...s.recent.slice().reverse().map(outcomeRow));
    byId('notify_recent_box').classList.toggle('d-none', s.recent.length === 0);
  }

  async function refresh() {
    const response = await fetch('/api/notify', {headers: {Accept: 'application/json'}});
    if (!response.ok) {
      byId('notify_state').textContent =
        `The settings could not be read: ${(await response.text()).trim() || response.status}`;
      return;
    }
    show(await response.json());
  }

  async function sendTest() {
    const button = byId('notify_test');
    const result = byId('notify_result');
    button.disabled = true;
    result.textContent = 'Sending…';
    result.className = '';
    try {
      const response = await fetch('/api/notify/test', {method: 'POST'});
      if (!response.ok) {
        result.textContent = (await response.text()).trim() || `HTTP ${response.status}`;
        result.className = 'text-danger';
        return;
      }
      const {outcomes} = await response.json();
      // One line per channel, coloured by its own outcome, its error beside it.
      result.replaceChildren(...outcomes.map((o) => {
        const line = document.createElement('div');
        line.dataset.channel = o.channel;
        line.className = o.ok ? 'text-success' : 'text-danger';
        line.textContent = `${o.channel}: ${o.ok ? 'sent' : `failed (${o.error})`}`;
        return line;
      }));
      await refresh();
    } finally {
      button.disabled = false;
    }
  }

  function addMenuButton() {
    const audit = byId('show_audit');
    if (!audit || byId('notify_button')) return;
    const item = document.createElement('li');
    item.className = 'nav-item';
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-outline-secondary';
    button.id = 'notify_button';
    button.dataset.bsToggle = 'modal';
    button.dataset.bsTarget = '#notify';
    button.textContent = 'Notifications';
    item.append(button);
    audit.closest('li').after(item);
  }

  document.addEventListener('DOMContentLoaded', () => {
    addMenuButton();
    byId('notify').addEventListener('show.bs.modal', () => {
      byId('notify_result').textContent = '';
      refresh();
    });
    byId('notify_test').addEventListener('click', sendTest);
  });
})();
