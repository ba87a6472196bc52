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
    const body = {
      dns: [text('domain')],
      commonname: text('commonname'),
      organizationname: [text('organizationname')],
      organizationunit: [text('organizationunit')],
      password: text('password'),
    };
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
