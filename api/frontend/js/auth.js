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

// Kept for the scripts that still report through it: the result now
// appears in the page.
function alertFailure(start, error, where = null) {
  showFailure(start, error, where);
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

  // Set while the server wants a login; the public trust dialog, opened from
  // the login dialog, hands back to it when it closes.
  let loginWanted = false;

  const user = document.getElementById('loginuser');
  const code = document.getElementById('logincode');
  let accounts = false;

  // Once accounts exist a login names one, and may need a second factor's
  // code; before, the root password alone logs in.
  async function showLoginFields() {
    try {
      const response = await plainFetch('/api/login');
      accounts = response.ok && (await response.json()).accounts === true;
    } catch {
      accounts = false;
    }
    document.getElementById('loginuser_box').hidden = !accounts;
    document.getElementById('logincode_box').hidden = !accounts;
    user.required = accounts;
    document.getElementById('loginpassword_label').textContent =
        accounts ? 'Password' : 'RootCA password';
    password.placeholder = accounts ? 'Password' : 'RootCA password';
  }

  function showLogin() {
    loginWanted = true;
    showLoginFields();
    showModal(dialog);
  }

  document.getElementById('login_trust').addEventListener('click', () => {
    hideModal(dialog);
    showModal('trust_ca');
  });
  document.getElementById('trust_ca').addEventListener('hidden.bs.modal', () => {
    if (loginWanted) showModal(dialog);
  });

  // Set when a request could not reach the server at all.
  let serverAway = false;
  let lastRecovery = 0;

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
    let response;
    try {
      response = await plainFetch(input, init);
    } catch (error) {
      serverAway = true;
      throw error;
    }
    // The server is back: everything shown while it was away is read again,
    // at most every few seconds (one address that stays unreachable must not
    // set off a loop of refreshes).
    if (serverAway && Date.now() - lastRecovery > 5000) {
      serverAway = false;
      lastRecovery = Date.now();
      setTimeout(refreshStatus, 0);
    }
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
    // A failed download would otherwise save an error page, or nothing at
    // all: its reason is shown instead.
    try {
      const response = await window.fetch(link.href, {method: 'HEAD'});
      if (!response.ok) {
        showFailure('Download failed', new Error(`${response.status} ${response.statusText}`.trim()),
                    link.closest('.modal'));
        return;
      }
    } catch (error) {
      showFailure('Download failed', error, link.closest('.modal'));
      return;
    }
    link.dataset.sessionChecked = 'yes';
    link.click();
  }, true);

  dialog.addEventListener('shown.bs.modal', () => (accounts && !user.value ? user : password).focus());
  // A dialog that was open beneath the login gets its focus trap back.
  dialog.addEventListener('hidden.bs.modal', () => {
    const open = document.querySelector('.modal.show');
    if (open) {
      bootstrap.Modal.getInstance(open)?._focustrap?.activate();
      open.focus();
    }
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (submit.dataset.busy === 'yes') return;
    submit.dataset.busy = 'yes';
    message.textContent = '';
    try {
      const response = await plainFetch('/api/login', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(accounts ?
            {user: user.value, password: password.value, code: code.value.trim()} :
            {password: password.value}),
      });
      if (!response.ok) {
        const reason = await failureReason(response);
        const help = explain(reason);
        message.textContent = help ? `${reason}. ${help}` : reason;
        return;
      }
      form.reset();
      loginWanted = false;
      hideModal(dialog);
      // Everything the page shows was refused before: read it all again.
      refreshStatus();
    } catch (error) {
      message.textContent = /fetch/i.test(error.message) ?
          'The server cannot be reached: check that it is running.' : error.message;
    } finally {
      delete submit.dataset.busy;
    }
  });

  document.getElementById('logout').addEventListener('click', async () => {
    try {
      const response = await plainFetch('/api/logout', {method: 'POST'});
      if (!response.ok) throw new Error(await failureReason(response));
      certificates = [];
      document.getElementById('cards').replaceChildren();
      document.getElementById('cert-summary')?.replaceChildren();
      if (await rootExists()) showLogin();
    } catch (error) {
      showFailure('Failed to log out:', error);
    }
  });
})();

// Everything the page shows about the server, read again: after a login, and
// when a request succeeds after the server was unreachable.
function refreshStatus() {
  document.dispatchEvent(new Event('vantro:login'));
  if (typeof checkRoot === 'function') checkRoot();
  if (typeof getCerts === 'function') getCerts();
  if (typeof checkCrl === 'function') checkCrl();
}
