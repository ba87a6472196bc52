'use strict';

// The certificate creation dialog: one DNS name per certificate, signed with
// the root key whose password the user types each time.
(() => {
  const dialog = document.getElementById('create_certificate');
  const form = document.getElementById('create_certificate_form');
  const submit = document.getElementById('createcert');
  const text = (id) => document.getElementById(id).value;

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    // Further names or addresses follow the first after commas or spaces.
    const names = text('domain').split(/[\s,]+/).filter((name) => name !== '');
    const days = parseInt(text('validitydays'), 10);
    const body = {
      dns: names.length > 0 ? names : [text('domain')],
      commonname: text('commonname'),
      organizationname: [text('organizationname')],
      organizationunit: [text('organizationunit')],
      password: text('password'),
    };
    // Sent only when chosen: the default request stays as it always was.
    if (text('keytype') !== 'rsa2048') body.keytype = text('keytype');
    if (!Number.isNaN(days)) body.validitydays = days;
    // Issuing takes a key generation; a second click meanwhile would only
    // race the first request for the same directory.
    submit.disabled = true;
    try {
      const result = await postJson('/api/certs/create', body);
      if (result?.status === 'success') {
        getCerts();
        bootstrap.Modal.getOrCreateInstance(dialog).hide();
        // The root password should not linger in the page.
        form.reset();
        alert('Certificate created successfully');
      } else {
        alert('Failed to create certificate:');
      }
    } catch (error) {
      alertFailure('An error occurred:', error);
    } finally {
      submit.disabled = false;
    }
  });
})();
