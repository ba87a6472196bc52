'use strict';

// The root CA: checked at every load (and after a login), created through
// its dialog when the store has none. The check answers JSON only when
// root.crt exists; any other failure (the server away, a host name the
// server does not answer to) is shown as what it is, never as "no root".

// What the last check found: 'yes', 'no' or 'unknown'.
var rootState = 'unknown';

// The check; opens the creation dialog on the first visit to an empty store.
var checkRoot;

(() => {
  const dialog = document.getElementById('createRootCertificate');
  const form = document.getElementById('createRootCertificateForm');
  const submit = document.getElementById('createRootCrt');
  const years = document.getElementById('rootValidityYears');
  const password = document.getElementById('rootkeypassword');
  const repeat = document.getElementById('rootkeypassword_repeat');
  const country = document.getElementById('rootCountry');
  const pageStatus = document.getElementById('page-status');
  const text = (id) => document.getElementById(id).value;
  let opened = false;

  function showRootState(state) {
    rootState = state;
    document.getElementById('create_root_item').classList.toggle('d-none', state !== 'no');
    document.getElementById('root_ca_item').classList.toggle('d-none', state !== 'yes');
  }

  function showPageStatus(message) {
    pageStatus.replaceChildren();
    pageStatus.classList.toggle('d-none', !message);
    if (!message) return;
    pageStatus.append(element('div', 'fw-semibold notice-text', message));
    const help = explain(message);
    if (help) pageStatus.append(element('div', 'small notice-help', help));
  }

  checkRoot = async function() {
    let response;
    try {
      response = await fetch('/api/certs/root', {method: 'GET'});
    } catch (error) {
      if (error instanceof LoginRequired) return;
      showRootState('unknown');
      showPageStatus('The server cannot be reached.');
      return;
    }
    const body = await response.text();
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {
      // Plain text: a failure answer.
    }
    if (response.ok && parsed) {
      console.log(parsed);
      showPageStatus('');
      showRootState('yes');
      return;
    }
    // Only the store's own "no such file" means that no root exists.
    if (response.status === 500 && /no such file or directory/.test(body)) {
      showPageStatus('');
      showRootState('no');
      if (!opened) {
        opened = true;
        showModal(dialog);
      }
      return;
    }
    showRootState('unknown');
    showPageStatus(`The root CA could not be checked: ${body.trim() || 'HTTP ' + response.status}`);
  };

  // The country picker: ISO 3166 two-letter codes with their names, from the
  // browser's own list of regions.
  (() => {
    const list = document.getElementById('country_codes');
    let names = null;
    try {
      names = new Intl.DisplayNames(['en'], {type: 'region'});
    } catch {
      return;
    }
    const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
    const options = [];
    for (const a of letters) {
      for (const b of letters) {
        const code = a + b;
        const name = names.of(code);
        // Unassigned codes come back as themselves; user-assigned ones too.
        if (!name || name === code || /^(AA|Q[M-Z]|X[A-Z]|ZZ|EU|EZ|UN)$/.test(code)) continue;
        options.push([name, code]);
      }
    }
    options.sort((x, y) => x[0].localeCompare(y[0]));
    for (const [name, code] of options) {
      const option = document.createElement('option');
      option.value = code;
      option.label = name;
      list.append(option);
    }
  })();

  // Field checks that the browser's own ones cannot make; each message sits
  // under its field (not in the browser's bubble as well: the submission
  // handler refuses).
  function check(input, message) {
    input.classList.toggle('is-invalid', message !== '');
    input.setAttribute('aria-invalid', String(message !== ''));
    const feedback = document.getElementById(input.id + '_error');
    if (feedback) feedback.textContent = message;
    return message === '';
  }

  function checkYears() {
    const value = years.value.trim();
    if (value === '') return check(years, 'Enter the validity in whole years (10 is usual for a root).');
    if (!/^\d+$/.test(value) || Number(value) < 1) {
      return check(years, 'Whole years only, 1 or more: a root valid for 0 years is dead on arrival. 10 is usual.');
    }
    return check(years, '');
  }

  function checkCountry() {
    const value = country.value.trim().toUpperCase();
    if (/^[A-Z]{2}$/.test(value)) return check(country, '');
    return check(country, 'Two letters, as in DE, FR or US (pick one from the list).');
  }

  function checkRepeat() {
    return check(repeat, repeat.value === password.value ? '' : 'The passwords differ.');
  }

  years.addEventListener('input', checkYears);
  country.addEventListener('input', checkCountry);
  password.addEventListener('input', () => repeat.value && checkRepeat());
  repeat.addEventListener('input', checkRepeat);

  dialog.addEventListener('shown.bs.modal', () => document.getElementById('rootcommonname').focus());
  // The password does not outlive the dialog.
  dialog.addEventListener('hidden.bs.modal', () => {
    password.value = '';
    repeat.value = '';
  });
  document.getElementById('create_root_button').addEventListener('click', () => showModal(dialog));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fine = [checkYears(), checkCountry(), checkRepeat()];
    if (fine.includes(false)) {
      form.querySelector('.is-invalid')?.focus();
      return;
    }
    const body = {
      CommonName: text('rootcommonname'),
      Organization: [text('rootorganizationname')],
      OrganizationalUnit: [text('rootorganizationalunit')],
      Country: [country.value.trim().toUpperCase()],
      Locality: [text('rootLocality')],
      Province: [text('rootProvince')],
      StreetAddress: [text('rootStreetAddress')],
      PostalCode: [text('rootPostalCode')],
      ValidityYears: Number(years.value.trim()),
      KeyPassword: text('rootkeypassword'),
    };
    // Absent unless given: an unconstrained root stays exactly as before.
    const permitted = text('rootPermittedDNSDomains').split(',').map((n) => n.trim())
                          .filter((name) => name !== '');
    if (permitted.length > 0) body.PermittedDNSDomains = permitted;
    // Absent for the default: a root without the extension limits no purpose.
    if (text('rootPurposes') === 'any') body.ExtKeyUsage = [];
    clearNotices(dialog);
    // A 4096-bit key takes a while; one request at a time.
    await withBusy(submit, async () => {
      try {
        const result = await postJson('/api/certs/root', body);
        console.log(result);
        if (result?.status === 'ok') {
          hideModal(dialog);
          form.reset();
          showRootState('yes');
          notify('Root certificate created successfully', {
            explanation: 'Next: "Trust this CA" on every device, then "+" to issue a certificate.',
          });
          getCerts();
        }
      } catch (error) {
        // The server's reason, as it wrote it, with a word on what it means.
        showFailure('', error, dialog);
      }
    });
  });

  checkRoot();
})();
