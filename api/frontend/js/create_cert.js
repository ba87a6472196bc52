'use strict';

// The certificate creation dialog. Names are separated by commas only (a
// space inside a name is a mistake to show, not a second name); each parsed
// name is shown as a chip and a name that no certificate can carry is marked
// before anything is sent.

// Why a name cannot go into a certificate, or '' when it can: an IPv4 or
// IPv6 literal, or a host name (letters, digits, "-" and "_" in labels of at
// most 63 characters that neither begin nor end with "-", an optional
// leading "*." and a last label that is not all digits).
function nameProblem(name) {
  if (name === '') return 'empty name';
  if (/^\d+(\.\d+){3}$/.test(name)) {
    return name.split('.').every((part) => Number(part) <= 255 && !/^0\d/.test(part)) ?
        '' : 'not a valid IPv4 address';
  }
  if (name.includes(':')) {
    try {
      new URL(`http://[${name}]/`);
      return '';
    } catch {
      return 'not a valid IPv6 address';
    }
  }
  if (/\s/.test(name)) return 'contains a space (separate names with commas)';
  if (name.length > 253) return 'longer than 253 characters';
  const labels = (name.startsWith('*.') ? name.slice(2) : name).replace(/\.$/, '').split('.');
  for (const label of labels) {
    if (label === '') return 'empty label';
    if (label.length > 63) return 'a label is longer than 63 characters';
    if (!/^[A-Za-z0-9_-]+$/.test(label)) return 'only letters, digits, "-" and "_" are allowed';
    if (label.startsWith('-') || label.endsWith('-')) return 'a label begins or ends with "-"';
  }
  if (/^\d+$/.test(labels[labels.length - 1])) return 'neither a host name nor an IP address';
  return '';
}

function parseNames(text) {
  return text.split(',').map((name) => name.trim()).filter((name) => name !== '');
}

(() => {
  const dialog = document.getElementById('create_certificate');
  const form = document.getElementById('create_certificate_form');
  const submit = document.getElementById('createcert');
  const domain = document.getElementById('domain');
  const chips = document.getElementById('domain_chips');
  const domainError = document.getElementById('domain_error');
  const text = (id) => document.getElementById(id).value;

  // The chips under the field, and the field's own validity.
  function showNames() {
    const names = parseNames(domain.value);
    chips.replaceChildren();
    const problems = [];
    for (const name of names) {
      const problem = nameProblem(name);
      const chip = element('span', 'badge rounded-pill name-chip ' +
                                       (problem ? 'text-bg-danger' : 'text-bg-secondary'), name);
      if (problem) {
        chip.title = problem;
        chip.classList.add('invalid');
        problems.push(`${name}: ${problem}`);
      }
      chips.append(chip);
    }
    const message = problems.join('; ');
    domain.classList.toggle('is-invalid', message !== '');
    domain.setAttribute('aria-invalid', String(message !== ''));
    domainError.textContent = message;
    return {names, ok: message === ''};
  }

  // Server profiles take DNS names and addresses; the others name a holder
  // (common name) and, for client and e-mail, addresses.
  const profile = document.getElementById('profile');
  const takesHostNames = () => ['server', 'server+client'].includes(profile.value);
  function showProfile() {
    const hosts = takesHostNames();
    document.getElementById('domain_group').classList.toggle('d-none', !hosts);
    domain.required = hosts;
    document.getElementById('email_group')
        .classList.toggle('d-none', !['client', 'email'].includes(profile.value));
    document.getElementById('email').required = profile.value === 'email';
    document.getElementById('commonname').required = ['client', 'codesign'].includes(profile.value);
    document.getElementById('commonname_help').textContent =
        hosts ? 'Optional: the first name when empty.' :
                profile.value === 'email' ? 'Optional: the holder\'s name.' :
                                            'Required: who or what holds the certificate.';
  }
  profile.addEventListener('change', showProfile);

  domain.addEventListener('input', showNames);
  dialog.addEventListener('show.bs.modal', () => {
    clearNotices(dialog);
    showProfile();
    showNames();
  });
  dialog.addEventListener('shown.bs.modal', () => domain.focus());
  // The root password does not outlive the dialog.
  dialog.addEventListener('hidden.bs.modal', () => (document.getElementById('password').value = ''));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const hosts = takesHostNames();
    const {names, ok} = showNames();
    if (hosts && (!ok || names.length === 0)) {
      domain.focus();
      return;
    }
    const days = parseInt(text('validitydays'), 10);
    const list = (value) => (value.trim() === '' ? [] : [value.trim()]);
    const body = hosts ? {
      dns: names,
      // Empty: the first name, as most clients expect to find it there too.
      commonname: text('commonname').trim() || names[0],
    } : {commonname: text('commonname').trim()};
    body.organizationname = list(text('organizationname'));
    body.organizationunit = list(text('organizationunit'));
    body.password = text('password');
    // Sent only for other profiles: a server request stays as it always was.
    if (profile.value !== 'server') body.profile = profile.value;
    const emails = parseNames(text('email'));
    if (!hosts && emails.length > 0) body.email = emails;
    // Sent only when chosen: the default request stays as it always was.
    if (text('keytype') !== 'rsa2048') body.keytype = text('keytype');
    if (!Number.isNaN(days)) body.validitydays = days;
    clearNotices(dialog);
    // Issuing takes a key generation; a second press meanwhile is ignored.
    await withBusy(submit, async () => {
      try {
        const result = await postJson('/api/certs/create', body);
        if (result?.status === 'success') {
          getCerts();
          hideModal(dialog);
          // The root password should not linger in the page.
          form.reset();
          showProfile();
          showNames();
          notify('Certificate created successfully');
        } else {
          notify('Failed to create certificate:', {kind: 'error', where: dialog});
        }
      } catch (error) {
        showFailure('An error occurred:', error, dialog);
      }
    });
  });
})();
