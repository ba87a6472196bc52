'use strict';

// Logging in and out. The session lives in an HttpOnly cookie the page never
// sees; the page only learns of it through answers: a 401 from any API request
// means "log in", and brings the login dialog up. Loaded before the other
// scripts, so that their requests already go through the check below.

// The failure the page's own requests end with when the server wants a login:
// the dialog is already up, so callers show no alert of their own for it.
class LoginRequired extends Error {
  constructor(reason) {
    super(reason);
    this.name = 'LoginRequired';
  }
}

// "Start: reason" for an alert, the reason being the server's own text; a
// login request shows nothing (the login dialog speaks for itself).
function failureText(start, error) {
  if (error instanceof LoginRequired) return null;
  const reason = error && error.message ? error.message : '';
  if (!reason || !start) return start || reason;
  return start.endsWith(':') ? `${start} ${reason}` : `${start}: ${reason}`;
}

function alertFailure(start, error) {
  const text = failureText(start, error);
  if (text !== null) alert(text);
}

// The reason of a failed answer: the server answers failures in plain text,
// one line.
async function failureReason(response) {
  const text = (await response.text()).trim();
  return text || `HTTP ${response.status}`;
}

(() => {
  const plainFetch = window.fetch.bind(window);
  const dialog = document.getElementById('login');
  const form = document.getElementById('login_form');
  const password = document.getElementById('loginpassword');
  const message = document.getElementById('loginerror');
  const submit = document.getElementById('loginbutton');
  const setupCode = document.getElementById('rootsetupcode');

  const apiPath = (input) => {
    const url = new URL(input instanceof Request ? input.url : input, window.location.href);
    return url.origin === window.location.origin ? url.pathname : null;
  };

  async function rootExists() {
    try {
      return (await plainFetch('/api/certs/root')).ok;
    } catch {
      return false;
    }
  }

  function showLogin() {
    bootstrap.Modal.getOrCreateInstance(dialog).show();
  }

  // Every API request of the page: the setup code, when typed, goes with the
  // root creation; a 401 brings the login dialog up. Without a root there is
  // no password yet (the root dialog is up instead): a refused creation shows
  // its reason, a refused read nothing.
  window.fetch = async (input, init = {}) => {
    const path = apiPath(input);
    const method = (init.method || 'GET').toUpperCase();
    if (path === '/api/certs/root' && setupCode.value.trim() !== '') {
      init = {...init, headers: {...init.headers, 'X-Setup-Code': setupCode.value.trim()}};
    }
    const response = await plainFetch(input, init);
    if (response.status !== 401 || path === null || path === '/api/login') return response;
    const hasRoot = await rootExists();
    if (!hasRoot && method !== 'GET') return response;
    const reason = await failureReason(response);
    if (hasRoot) showLogin();
    throw new LoginRequired(reason);
  };

  // Download links are plain navigations, which fetch never sees: a link into
  // the API is first asked for with HEAD, so that an ended session brings the
  // login dialog up instead of saving a failed download.
  document.addEventListener('click', async (event) => {
    const link = event.target.closest('a[download]');
    if (!link || apiPath(link.href) === null || !apiPath(link.href).startsWith('/api/')) return;
    if (link.dataset.sessionChecked === 'yes') {
      delete link.dataset.sessionChecked;
      return;
    }
    event.preventDefault();
    try {
      await window.fetch(link.href, {method: 'HEAD'});
    } catch (error) {
      if (error instanceof LoginRequired) return;
    }
    link.dataset.sessionChecked = 'yes';
    link.click();
  }, true);

  dialog.addEventListener('shown.bs.modal', () => password.focus());

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    message.textContent = '';
    try {
      const response = await plainFetch('/api/login', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({password: password.value}),
      });
      if (!response.ok) {
        message.textContent = await failureReason(response);
        return;
      }
      form.reset();
      bootstrap.Modal.getOrCreateInstance(dialog).hide();
      getCerts();
    } catch (error) {
      message.textContent = error.message;
    } finally {
      submit.disabled = false;
    }
  });

  document.getElementById('logout').addEventListener('click', async () => {
    try {
      const response = await plainFetch('/api/logout', {method: 'POST'});
      if (!response.ok) throw new Error(await failureReason(response));
      document.getElementById('cards').replaceChildren();
      if (await rootExists()) showLogin();
    } catch (error) {
      alertFailure('Failed to log out:', error);
    }
  });
})();
