// The sign-in form: the program answers a wrong secret with a redirect to "#wrong-secret".
(function () {
  'use strict';
  if (window.location.hash === '#wrong-secret') {
    document.getElementById('wrong-secret').classList.remove('hidden');
    history.replaceState(null, '', '/');
  }
})();
