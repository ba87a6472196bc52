'use strict';

// The root CA: checked at every load, created through its dialog when the
// store has none. The check answers JSON only when root.crt exists.
(() => {
  const dialog = document.getElementById('createRootCertificate');
  const form = document.getElementById('createRootCertificateForm');
  const submit = document.getElementById('createRootCrt');
  const text = (id) => document.getElementById(id).value;

  async function checkRoot() {
    try {
      const response = await fetch('/api/certs/root', {method: 'GET'});
      console.log(await response.json());
    } catch (error) {
      bootstrap.Modal.getOrCreateInstance(dialog).show();
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const years = parseInt(text('rootValidityYears'), 10);
    const body = {
      CommonName: text('rootcommonname'),
      Organization: [text('rootorganizationname')],
      OrganizationalUnit: [text('rootorganizationalunit')],
      Country: [text('rootCountry')],
      Locality: [text('rootLocality')],
      Province: [text('rootProvince')],
      StreetAddress: [text('rootStreetAddress')],
      PostalCode: [text('rootPostalCode')],
      ValidityYears: Number.isNaN(years) ? null : years,
      KeyPassword: text('rootkeypassword'),
    };
    // Absent unless given: an unconstrained root stays exactly as before.
    const permitted =
        text('rootPermittedDNSDomains').split(/[\s,]+/).filter((name) => name !== '');
    if (permitted.length > 0) body.PermittedDNSDomains = permitted;
    // A 4096-bit key takes a while; one request at a time.
    submit.disabled = true;
    try {
      const result = await postJson('/api/certs/root', body);
      console.log(result);
      if (result?.status === 'ok') {
        alert('Root certificate created successfully');
        bootstrap.Modal.getOrCreateInstance(dialog).hide();
        form.reset();
      }
    } catch (error) {
      // The server's reason, as it wrote it.
      alertFailure('', error);
    } finally {
      submit.disabled = false;
    }
  });

  checkRoot();
})();
