'use strict';

// Light/dark switch. The choice is kept in local storage so that it
// survives reloads; Bootstrap's colour modes follow the root attribute.
(() => {
  const storageKey = 'data-bs-theme';
  const toggle = document.getElementById('dark_theme');

  function applyTheme(theme) {
    document.documentElement.setAttribute('data-bs-theme', theme);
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
  }
})();
