'use strict';

// Light/dark switch. Until the user chooses, the page follows the system's
// preference (and its changes); a choice is kept in local storage so that
// it survives reloads. Bootstrap's colour modes follow the root attribute.
(() => {
  const storageKey = 'data-bs-theme';
  const toggle = document.getElementById('dark_theme');
  const systemDark = window.matchMedia('(prefers-color-scheme: dark)');

  function applyTheme(theme) {
    document.documentElement.setAttribute('data-bs-theme', theme);
  }

  // The system's choice: dark sets the attribute; light leaves Bootstrap's
  // default in place.
  function followSystem() {
    if (localStorage.getItem(storageKey)) return;
    if (systemDark.matches) {
      applyTheme('dark');
    } else {
      document.documentElement.removeAttribute('data-bs-theme');
    }
    toggle.checked = systemDark.matches;
  }

  toggle.addEventListener('click', () => {
    const theme = toggle.checked ? 'dark' : 'light';
    applyTheme(theme);
    localStorage.setItem(storageKey, theme);
  });

  const stored = localStorage.getItem(storageKey);
  if (stored) {
    applyTheme(stored);
    if (stored === 'dark') {
      toggle.checked = true;
    }
  } else {
    followSystem();
  }
  systemDark.addEventListener('change', followSystem);
})();
