// Brinmoor Sync in the browser: lists the sync profiles with the live state of each, edits them
// with pickers for the local and the remote folder, and shows the activity log as it grows. It
// talks to the program only through its JSON interface; every answer is an envelope with
// "status", "data", "message" and "failures".
(function () {
  'use strict';

  var LAST_LOOK_KEY = 'brinmoor-sync-lastloglook';
  var LAST_SEEN_KEY = 'brinmoor-sync-lastlogseen';
  // A path that has a name beginning with a full stop: hidden files and folders.
  var HIDDEN_PATTERN = '(/\\.|^\\.{1}.+$)';
  // How often the page asks for the profiles' states and for new log entries.
  var STATES_PERIOD_MS = 1000;
  var LOG_PERIOD_MS = 2000;
  // How long a connection attempt in the remote picker may take before the page gives up.
  var CONNECT_TIMEOUT_MS = 20000;
  var DEFAULT_LEAD = 'An error occurred!';
  // The refusal of the user name or password, as older and newer programs word it.
  var BAD_CREDENTIALS = ['Invalid user and / or password', 'The server refused this user name or password'];
  // A start that failed at the server, not at the profile's own folder, as programs word it that
  // do not give the state word themselves.
  var SERVER_ERROR = 'Error accessing the remote sync path';

  var STATE_LABELS = {
    synchronized: 'Synchronized',
    syncing: 'Syncing',
    retrying: 'Waiting to retry',
    unreachable: 'Cannot reach the server',
    localFolderMissing: 'Local folder missing',
    serverFolderMissing: 'Server folder missing',
    paused: 'Paused',
    awaitingConfirmation: 'Waiting for your confirmation',
    starting: 'Starting',
    unknown: 'Checking...'
  };
  var STATE_ICONS = {
    synchronized: 'glyphicon-ok text-success',
    syncing: 'glyphicon-refresh spinning text-info',
    retrying: 'glyphicon-time text-warning',
    unreachable: 'glyphicon-exclamation-sign text-danger',
    localFolderMissing: 'glyphicon-exclamation-sign text-danger',
    serverFolderMissing: 'glyphicon-exclamation-sign text-danger',
    paused: 'glyphicon-pause text-muted',
    awaitingConfirmation: 'glyphicon-question-sign text-warning',
    starting: 'glyphicon-hourglass text-info',
    unknown: 'glyphicon-hourglass text-muted'
  };

  var DIRECTION_TITLES = [
    'Sync files to local and remote',
    'Sync files to the remote location only',
    'Sync files to the local location only'
  ];

  // The fields of the editor by the name the program gives them in a failure's "data.field".
  var FIELD_INPUTS = {
    name: 'profileName',
    localPath: 'localPath',
    remotePath: 'remotePath',
    conflictDurationSeconds: 'conflictDuration',
    ignore: 'ignoreInsert'
  };

  var view;

  // ---- Talking to the program ----

  function plainFailure(message) {
    return { message: message, failures: [], field: '', details: '' };
  }

  // Why a call failed, from the answer's status line and body text.
  function failureOf(status, statusText, text) {
    var answer = null;
    try {
      answer = JSON.parse(text);
    } catch (e) {
      answer = null;
    }
    if (answer && typeof answer === 'object' && typeof answer.status === 'string') {
      var failures = Array.isArray(answer.failures) ? answer.failures : [];
      var data = answer.data && typeof answer.data === 'object' ? answer.data : {};
      return {
        message: answer.message ? String(answer.message) : 'The program answered "' + answer.status + '" without a message.',
        failures: failures.map(function (f) {
          return f && typeof f === 'object' && f.message ? String(f.message) : JSON.stringify(f);
        }),
        field: typeof data.field === 'string' ? data.field : '',
        details: typeof data.details === 'string' ? data.details : ''
      };
    }
    // Not an envelope, such as the plain "404 page not found".
    text = (text || '').trim();
    if (text.length > 300) text = text.slice(0, 300) + '...';
    var failure = plainFailure('The program answered "' + status + (statusText ? ' ' + statusText : '') +
      '" instead of a JSON answer' + (text ? ': ' + text : '.'));
    failure.notEnvelope = true;
    return failure;
  }

  // Calls the program and resolves with the envelope's data, or rejects with a failure
  // ({message, failures, field, details}; "aborted" when `signal` ended it). GET requests carry
  // their input as the JSON text of the query string. It is percent-encoded whole, so that a "+",
  // "&", "#" or "%" in a password or a path reaches the program unchanged.
  function call(method, path, input, signal) {
    var url = path;
    var init = { method: method, headers: { Accept: 'application/json' }, credentials: 'same-origin' };
    if (method === 'GET') {
      if (input !== undefined) url = path + '?' + encodeURIComponent(JSON.stringify(input));
    } else if (input !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(input);
    }
    if (signal) init.signal = signal;
    return fetch(url, init).then(function (res) {
      return res.text().then(function (text) {
        if (res.status === 401) {
          // The session has ended (the secret was replaced): the page without one is the sign-in form.
          window.location.replace('/');
        }
        var answer = null;
        try {
          answer = JSON.parse(text);
        } catch (e) {
          answer = null;
        }
        if (res.ok && answer && answer.status === 'success') return answer.data;
        throw failureOf(res.status, res.statusText, text);
      });
    }, function (error) {
      if (error && error.name === 'AbortError') {
        var aborted = plainFailure('Cancelled.');
        aborted.aborted = true;
        throw aborted;
      }
      var lost = plainFailure('The program could not be reached. Is Brinmoor-Sync still running?');
      lost.unreachable = true;
      throw lost;
    });
  }

  // ---- Focus ----

  // Focuses the first element that `selector` finds once the view has drawn it.
  function focusLater(selector) {
    window.setTimeout(function () {
      var element = typeof selector === 'string' ? document.querySelector(selector) : selector;
      if (element && document.body.contains(element)) element.focus();
    }, 0);
  }

  // ---- Alerts ----

  var focusBeforeAlerts = null;

  function addAlert(detail, type, lead) {
    if (view.get('alerts').length === 0) focusBeforeAlerts = document.activeElement;
    view.push('alerts', { type: type || 'danger', lead: lead || DEFAULT_LEAD, detail: detail });
    focusLater('.alert-area .close');
  }

  function raiseAlerts(failure) {
    if (failure.aborted) return;
    if (failure.failures.length > 0) {
      failure.failures.forEach(function (message) { addAlert(message); });
    } else {
      addAlert(failure.message);
    }
  }

  // ---- Words and numbers ----

  function timeText(text) {
    if (!text) return '';
    var when = new Date(text);
    if (isNaN(when.getTime())) return String(text);
    var today = new Date();
    return when.toDateString() === today.toDateString() ? when.toLocaleTimeString() : when.toLocaleString();
  }

  function bytesText(bytes) {
    var units = ['bytes', 'kB', 'MB', 'GB', 'TB'];
    var value = Number(bytes) || 0;
    var unit = 0;
    while (value >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit++;
    }
    return (unit === 0 ? String(Math.round(value)) : value.toFixed(value < 10 ? 1 : 0)) + ' ' + units[unit];
  }

  function durationText(seconds) {
    seconds = Math.max(0, Math.round(Number(seconds) || 0));
    if (seconds < 60) return seconds + ' s';
    var minutes = Math.round(seconds / 60);
    if (minutes < 60) return minutes + ' min';
    return Math.floor(minutes / 60) + ' h ' + (minutes % 60) + ' min';
  }

  function plural(count, one, many) {
    return count + ' ' + (count === 1 ? one : many);
  }

  // ---- Profile states ----

  // The one word for a profile's row: the program's own ("sync"), or, from a program that does
  // not give it, what its older fields ("status", "state", "detail") say.
  function stateWord(profile, state) {
    if (!state) return profile.active ? 'unknown' : 'paused';
    if (STATE_LABELS[state.sync]) return state.sync;
    if (!profile.active || state.status === 'Stopped' || state.status === 'Stopping') return 'paused';
    if (state.state === 'retrying') {
      return String(state.detail || '').indexOf(SERVER_ERROR) === 0 ? 'unreachable' : 'retrying';
    }
    if (STATE_LABELS[state.state]) return state.state;
    return state.status === 'Syncing' ? 'syncing' : 'synchronized';
  }

  // What a profile's row shows: the state word, its icon and the lines below it.
  function describeState(profile, state) {
    var word = stateWord(profile, state);
    var s = state || {};
    var shown = {
      word: word,
      label: STATE_LABELS[word],
      icon: STATE_ICONS[word],
      reason: s.reason || (s.sync ? '' : s.detail || ''),
      details: s.details || '',
      lines: [],
      nextTry: s.nextTry ? 'Next try at ' + timeText(s.nextTry) : '',
      lastInStep: '',
      failed: Array.isArray(s.failed) ? s.failed : [],
      failedCount: typeof s.failedCount === 'number' ? s.failedCount : (Array.isArray(s.failed) ? s.failed.length : 0),
      conflicts: Array.isArray(s.conflicts) ? s.conflicts : []
    };
    if (s.lastInStep) {
      shown.lastInStep = (word === 'synchronized' ? 'In step since ' : 'Last in step at ') + timeText(s.lastInStep);
    }
    if (word === 'syncing') {
      var p = s.progress;
      if (p && typeof p === 'object') {
        // The bytes of a transfer that was sent and waits for the server's answer are no longer
        // left; the file still is.
        shown.lines.push(plural(p.filesLeft || 0, 'file', 'files') + ' left' +
          (p.bytesLeft > 0 ? ' (' + bytesText(p.bytesLeft) + ')' : ''));
        if (p.currentFile) shown.current = p.currentFile;
        var pace = [];
        if (p.bytesPerSecond > 0) pace.push(bytesText(p.bytesPerSecond) + '/s');
        if (typeof p.secondsLeft === 'number') pace.push('about ' + durationText(p.secondsLeft) + ' left');
        if (pace.length) shown.lines.push(pace.join(', '));
      } else if (s.count > 0) {
        shown.lines.push(plural(s.count, 'change', 'changes') + ' in progress');
      }
    }
    if (word !== 'retrying' && word !== 'unreachable' && word !== 'starting') shown.nextTry = '';
    shown.hasExtras = shown.failedCount > 0 || shown.conflicts.length > 0;
    return shown;
  }

  // ---- Profiles ----

  function Client(data) {
    data = data || {};
    this.url = data.url || '';
    this.user = data.user || '';
    this.password = data.password || '';
    this.token = data.token || '';
  }

  Client.prototype.copy = function () {
    return new Client(this);
  };

  function Profile(data) {
    data = data || {};
    this.id = data.id || '';
    this.name = data.name || '';
    this.direction = data.direction || 0;
    this.conflictResolution = data.conflictResolution || 0;
    this.conflictDurationSeconds = data.conflictDurationSeconds || 0;
    this.active = data.active === undefined ? true : !!data.active;
    this.ignore = Array.isArray(data.ignore) ? data.ignore.slice() : [HIDDEN_PATTERN];
    this.localPath = data.localPath || '';
    this.remotePath = data.remotePath || '';
    this.client = new Client(data.client);
  }

  // The record as the program takes it, without what only the page keeps.
  Profile.prototype.record = function () {
    var seconds = parseInt(String(this.conflictDurationSeconds), 10);
    return {
      id: this.id,
      name: this.name,
      direction: this.direction,
      conflictResolution: this.conflictResolution,
      conflictDurationSeconds: isNaN(seconds) ? 0 : seconds,
      active: this.active,
      ignore: this.ignore,
      localPath: this.localPath,
      remotePath: this.remotePath,
      client: this.client
    };
  };

  // Fetches the list of profiles. A fetch the page starts by itself (the states name other
  // profiles than the list) says nothing when it fails, and none starts while one is under way:
  // a list that cannot be read must not raise an alert every second.
  var listing = null;

  function refreshProfiles() {
    if (!listing) {
      listing = fetchProfiles().then(function () { listing = null; }, function () { listing = null; });
    }
    return listing;
  }

  function loadProfiles() {
    return fetchProfiles().catch(raiseAlerts);
  }

  function fetchProfiles() {
    return call('GET', '/profile/').then(function (profiles) {
      // What the user opened in a row stays open when the list comes again.
      var before = {};
      (view.get('profiles') || []).forEach(function (p) { before[p.id] = p; });
      var list = (profiles || []).map(function (p) {
        p.shown = describeState(p, (view.get('states') || {})[p.id]);
        p.extrasOpen = !!(before[p.id] && before[p.id].extrasOpen);
        p.detailsOpen = !!(before[p.id] && before[p.id].detailsOpen);
        return p;
      });
      view.merge('profiles', list, { compare: 'id' });
    });
  }

  function sameIds(states, profiles) {
    var ids = Object.keys(states).sort();
    var listed = profiles.map(function (p) { return p.id; }).sort();
    return ids.join('\n') === listed.join('\n');
  }

  // Asks for every profile's state; the row shows it. A profile made or removed elsewhere shows
  // up in the states first, and the list is fetched again.
  function pollStates() {
    return call('GET', '/profile/states/').then(function (states) {
      states = states && typeof states === 'object' ? states : {};
      view.set({ states: states, lostContact: '' });
      var profiles = view.get('profiles') || [];
      profiles.forEach(function (p, i) {
        view.set('profiles.' + i + '.shown', describeState(p, states[p.id]));
      });
      if (!sameIds(states, profiles)) return refreshProfiles();
    }, function () {
      if (!view.get('lostContact')) view.set('lostContact', new Date().toLocaleTimeString());
    });
  }

  function statesLoop() {
    pollStates().then(function () {
      window.setTimeout(statesLoop, STATES_PERIOD_MS);
    });
  }

  // Switches a profile on or off. A program without the one-flag change takes the whole record
  // back with the flag changed.
  function setActive(id, active) {
    return call('PATCH', '/profile/', { id: id, active: active }).catch(function (failure) {
      if (!failure.notEnvelope) throw failure;
      return call('GET', '/profile/', { id: id }).then(function (data) {
        var profile = new Profile(data);
        profile.active = active;
        return call('PUT', '/profile/', profile.record());
      });
    }).then(function () {
      return loadProfiles().then(pollStates);
    }, raiseAlerts);
  }

  function showMain(focusSelector) {
    view.set({ page: 'main', tab: 'profiles', loading: false });
    loadProfiles().then(function () {
      focusLater(focusSelector && document.querySelector(focusSelector) ? focusSelector : '.new-profile');
    });
  }

  function openEditor(page, profile) {
    view.set({
      currentProfile: profile,
      fieldErrors: {},
      profileError: '',
      ignoreInsert: '',
      advanced: false,
      loading: false,
      page: page
    });
    focusLater('#profileName');
  }

  // ---- Editing ----

  // What the page can tell about the fields before asking the program, all at once.
  function fieldChecks(profile) {
    var errors = {};
    if (!String(profile.name || '').trim()) errors.name = 'Enter a name for this sync profile.';
    if (!String(profile.localPath || '').trim()) errors.localPath = 'Choose the local folder to sync.';
    if (!String(profile.remotePath || '').trim()) errors.remotePath = 'Choose the server folder to sync.';
    var seconds = String(profile.conflictDurationSeconds);
    if (!/^\s*\d+\s*$/.test(seconds)) errors.conflictDurationSeconds = 'Enter a whole number of seconds, 0 or more.';
    return errors;
  }

  // A field's error goes when the field changes: the page's own check runs again, and what the
  // program said about it is no longer known to hold.
  function recheckField(field) {
    var errors = view.get('fieldErrors') || {};
    if (!errors[field]) return;
    var again = fieldChecks(view.get('currentProfile'))[field];
    if (again) {
      view.set('fieldErrors.' + field, again);
    } else {
      var rest = {};
      Object.keys(errors).forEach(function (key) {
        if (key !== field) rest[key] = errors[key];
      });
      view.set('fieldErrors', rest);
      if (Object.keys(rest).length === 0) view.set('profileError', '');
    }
  }

  function showFieldErrors(errors) {
    view.set('fieldErrors', errors);
    var fields = Object.keys(errors);
    view.set('profileError', fields.length === 1 ? 'One field needs your attention.' :
      fields.length + ' fields need your attention.');
    var first = Object.keys(FIELD_INPUTS).filter(function (f) { return errors[f]; })[0];
    if (first === 'conflictDurationSeconds' || first === 'ignore') view.set('advanced', true);
    if (first) focusLater('#' + FIELD_INPUTS[first]);
  }

  function saveWith(method) {
    var profile = view.get('currentProfile');
    var errors = fieldChecks(profile);
    if (Object.keys(errors).length > 0) {
      showFieldErrors(errors);
      return;
    }
    view.set({ loading: true, fieldErrors: {}, profileError: '' });
    call(method, '/profile/', profile.record()).then(function (saved) {
      var id = saved && saved.id ? saved.id : profile.id;
      showMain('.profile-row[data-id="' + id + '"] .edit-profile');
    }, function (failure) {
      view.set('loading', false);
      if (FIELD_INPUTS[failure.field]) {
        var fieldErrors = {};
        fieldErrors[failure.field] = failure.message;
        showFieldErrors(fieldErrors);
      } else {
        view.set('profileError', failure.message);
      }
    });
  }

  // Asks the program whether it takes the pattern; a program without that check leaves it to
  // the browser's own rules.
  function checkPattern(pattern) {
    return call('POST', '/pattern/check/', { pattern: pattern }).then(function () {
      return '';
    }, function (failure) {
      if (!failure.notEnvelope) return failure.message;
      try {
        new RegExp(pattern);
        return '';
      } catch (e) {
        return 'Invalid Regex!';
      }
    });
  }

  // ---- Connecting to a server ----

  // The signatures of the entries on the log's first page when it was opened.
  var knownAtOpen = null;

  var connecting = null;  // {attempt, controller, timer, timedOut} of the attempt under way
  var connectAttempts = 0;

  function stopConnecting() {
    if (!connecting) return;
    window.clearTimeout(connecting.timer);
    connecting.controller.abort();
    connecting = null;
    view.set('connecting', false);
  }

  function isBadCredentials(message) {
    return BAD_CREDENTIALS.some(function (text) { return String(message || '').indexOf(text) >= 0; });
  }

  // What is wrong with an address before any request, in the words of the program's own checks.
  function addressProblem(url) {
    var text = String(url || '').trim();
    if (!text) return "Enter the server's address, such as https://cloud.example.org.";
    if (!/^https?:\/\//i.test(text)) return 'Add http:// or https:// in front of the address.';
    return '';
  }

  // Connects `client`: asks for a token first unless the user keeps the password, then opens
  // the server's root folder in the remote picker. Only the latest attempt's answer counts; an
  // older one that arrives late is dropped.
  function connect(client) {
    stopConnecting();
    var problem = addressProblem(client.url);
    if (problem) {
      view.set({ clientError: { message: problem, details: '' }, clientUrlError: problem });
      focusLater('#clientUrl');
      return;
    }
    var attempt = { id: ++connectAttempts, controller: new AbortController(), timedOut: false };
    attempt.timer = window.setTimeout(function () {
      attempt.timedOut = true;
      attempt.controller.abort();
    }, CONNECT_TIMEOUT_MS);
    connecting = attempt;
    view.set({ connecting: true, clientError: null, clientUrlError: '', showErrorDetails: false });
    var current = function () { return connecting === attempt; };
    var signal = attempt.controller.signal;

    var ready = Promise.resolve();
    if (!client.token && !view.get('skipToken')) {
      ready = call('POST', '/remote/token/', { name: view.get('currentProfile.name'), client: client }, signal)
        .then(function (token) {
          if (!token || !token.token) throw plainFailure('The server created no token.');
          if (!current()) return;
          client.token = token.token;
          client.password = '';
          var shown = view.get('currentProfile.client');
          shown.token = client.token;
          shown.password = '';
          view.update('currentProfile.client');
        });
    }
    ready.then(function () {
      if (!current()) return null;
      return call('GET', '/remote/root/', { client: client }, signal);
    }).then(function (path) {
      if (!current() || path === null) return;
      stopConnecting();
      view.set({ root: makeNode(path, path, client, true), selectKeypath: null, remoteClientSet: true, clientError: null });
      listChildren('root');
    }, function (failure) {
      if (!current()) return;
      var timedOut = attempt.timedOut;
      stopConnecting();
      if (failure.aborted && !timedOut) return;
      if (timedOut) {
        failure = {
          message: 'The server did not answer within ' + CONNECT_TIMEOUT_MS / 1000 +
            ' seconds. Check the address, or try again later.',
          details: 'No answer from ' + client.url + ' within ' + CONNECT_TIMEOUT_MS / 1000 + ' s'
        };
      }
      view.set('clientError', { message: failure.message, details: failure.details || '' });
      focusLater('.client-error');
    });
  }

  // ---- Activity log ----

  function lastLook() {
    var stored = window.localStorage.getItem(LAST_LOOK_KEY);
    var when = stored ? new Date(stored) : new Date(0);
    return isNaN(when.getTime()) ? new Date(0) : when;
  }

  // The time an entry last happened: its last repeat, or when it was written.
  function entryTime(entry) {
    var last = entry.last ? new Date(entry.last) : null;
    if (last && !isNaN(last.getTime())) return last;
    return new Date(entry.when);
  }

  // What tells one state of an entry from another: a repeat changes its count and last time.
  function signature(entry) {
    return JSON.stringify([entry.when, entry.last || '', entry.count || 1, entry.type, entry.log]);
  }

  // A look at the log notes the time and the newest entry seen. Log times are whole seconds,
  // so an entry written in the second of the look is told apart by its signature, not its time.
  function lookedNow(newest) {
    window.localStorage.setItem(LAST_LOOK_KEY, new Date().toISOString());
    if (newest) {
      window.localStorage.setItem(LAST_SEEN_KEY, JSON.stringify({
        time: entryTime(newest).toISOString(), signature: signature(newest)
      }));
    }
  }

  function isUnseen(newest) {
    if (!newest) return false;
    var happened = entryTime(newest);
    var seen = null;
    try {
      seen = JSON.parse(window.localStorage.getItem(LAST_SEEN_KEY) || 'null');
    } catch (e) {
      seen = null;
    }
    if (seen && typeof seen.signature === 'string') {
      if (seen.signature === signature(newest)) return false;
      var seenTime = new Date(seen.time);
      if (!isNaN(seenTime.getTime()) && happened >= seenTime) return true;
    }
    return happened > lastLook();
  }

  function shownEntry(entry, known) {
    var count = typeof entry.count === 'number' ? entry.count : 1;
    var happened = entryTime(entry);
    var first = new Date(entry.when);
    return {
      when: isNaN(happened.getTime()) ? String(entry.when) : happened.toLocaleString(),
      type: entry.type,
      log: entry.log,
      profile: entry.profile || '',
      repeats: count > 1 ? count + ' times since ' + (isNaN(first.getTime()) ? entry.when : first.toLocaleString()) : '',
      isNew: !!known && !known[signature(entry)]
    };
  }

  // The number of the last read of the log asked for: the answers of reads may come in any
  // order, and only the last one asked for shows its entries, so that an answer for the page
  // the user has just left never replaces the page they went to.
  var logReads = 0;

  // Reads the shown page of the log. The first page is read on every pass: its newest entry
  // decides the "new errors" mark, and while the log is open its new entries appear at once,
  // marked as new against what the first page held when the log was opened.
  function loadLog() {
    var page = view.get('logPage');
    var open = view.get('page') === 'main' && view.get('tab') === 'log';
    var read = ++logReads;
    return call('GET', '/log/', { page: page }).then(function (entries) {
      entries = entries || [];
      if (page === 0) {
        if (open) {
          lookedNow(entries[0]);
          view.set('newErrors', false);
          if (!knownAtOpen) {
            knownAtOpen = {};
            entries.forEach(function (e) { knownAtOpen[signature(e)] = true; });
          }
        } else {
          view.set('newErrors', isUnseen(entries[0]));
        }
      }
      if (read === logReads && (open || page === 0)) {
        view.set('logs', entries.map(function (e) { return shownEntry(e, page === 0 ? knownAtOpen : null); }));
      }
    });
  }

  function logLoop() {
    var next = function () { window.setTimeout(logLoop, LOG_PERIOD_MS); };
    if (view.get('logPage') === 0 || view.get('tab') !== 'log') {
      loadLog().then(next, next);
    } else {
      next();
    }
  }

  // ---- Folder trees ----

  function makeNode(name, path, client, open) {
    return { name: name, path: path, client: client || null, open: !!open, children: [] };
  }

  function separatorOf(path) {
    return path.indexOf('\\') >= 0 ? '\\' : '/';
  }

  function nameOf(path) {
    var trimmed = path.charAt(path.length - 1) === '/' ? path.slice(0, -1) : path;
    var pieces = trimmed.split(separatorOf(trimmed));
    return pieces[pieces.length - 1];
  }

  // Lists the sub-folders of the node at `keypath` into its children. An answer that arrives
  // after the tree was replaced (another root, another connection) is dropped.
  function listChildren(keypath) {
    var node = view.get(keypath);
    var remote = view.get('picker') === 'remote';
    var input = remote ? { dirPath: node.path, client: node.client } : { dirPath: node.path };
    call('GET', remote ? '/remote/' : '/local/', input).then(function (paths) {
      if (view.get(keypath) !== node) return;
      var showHidden = remote || view.get('showHidden');
      var children = [];
      (paths || []).forEach(function (path) {
        var name = nameOf(path);
        if (showHidden || name.charAt(0) !== '.') children.push(makeNode(name, path, node.client));
      });
      view.set(keypath + '.children', children);
    }, function (failure) {
      if (view.get(keypath) !== node) return;
      view.set(keypath + '.children', { error: failure.message });
    });
  }

  function setRoot(path, client) {
    view.set({ root: makeNode(path, path, client, true), selectKeypath: null });
    listChildren('root');
  }

  function loadLocalRoot() {
    call('GET', '/local/root/', { dirPath: '' }).then(function (path) {
      setRoot(path, null);
    }, raiseAlerts);
  }

  function selectedPath() {
    var keypath = view.get('selectKeypath');
    var node = keypath ? view.get(keypath) : null;
    return node ? node.path : null;
  }

  // ---- Start ----

  function handlers() {
    return {
      closeAlert: function (event, index) {
        view.splice('alerts', index, 1);
        if (view.get('alerts').length === 0) {
          focusLater(focusBeforeAlerts && document.body.contains(focusBeforeAlerts) ? focusBeforeAlerts : '.new-profile');
        } else {
          focusLater('.alert-area .close');
        }
      },

      showProfiles: function (event) {
        event.original.preventDefault();
        view.set('tab', 'profiles');
        loadProfiles();
      },

      showLog: function (event) {
        event.original.preventDefault();
        knownAtOpen = null;
        view.set({ tab: 'log', newErrors: false });
        lookedNow();
        loadLog().catch(raiseAlerts);
      },

      tabKey: function (event) {
        var key = event.original.key;
        if (key !== 'ArrowLeft' && key !== 'ArrowRight') return;
        event.original.preventDefault();
        var target = view.get('tab') === 'log' ? 'showProfiles' : 'showLog';
        view.fire(target, { original: { preventDefault: function () {} } });
        focusLater(target === 'showLog' ? '#logTab' : '#profilesTab');
      },

      prevLogPage: function () {
        view.set('logPage', Math.max(0, view.get('logPage') - 1));
        loadLog().catch(raiseAlerts);
      },

      nextLogPage: function () {
        view.set('logPage', view.get('logPage') + 1);
        loadLog().catch(raiseAlerts);
      },

      newProfile: function () {
        openEditor('newProfile', new Profile());
      },

      confirmDeletions: function (event, action) {
        var id = event.context.id;
        call('POST', '/profile/deletions/', { id: id, action: action }).then(pollStates, raiseAlerts);
      },

      toggleActive: function (event) {
        setActive(event.context.id, !event.context.active);
      },

      syncNow: function (event) {
        call('POST', '/profile/sync-now/', { id: event.context.id }).then(pollStates, raiseAlerts);
      },

      retryNow: function (event) {
        call('POST', '/profile/retry-now/', { id: event.context.id }).then(pollStates, raiseAlerts);
      },

      toggleExtras: function (event) {
        view.toggle(event.keypath + '.extrasOpen');
      },

      toggleStateDetails: function (event) {
        view.toggle(event.keypath + '.detailsOpen');
      },

      editProfile: function (event) {
        call('GET', '/profile/', { id: event.context.id }).then(function (data) {
          openEditor('editProfile', new Profile(data));
        }, raiseAlerts);
      },

      noSubmit: function (event) {
        event.original.preventDefault();
      },

      cycleDirection: function () {
        var direction = view.get('currentProfile.direction');
        view.set('currentProfile.direction', direction === 0 ? 1 : direction === 1 ? 2 : 0);
      },

      toggleAdvanced: function () {
        view.toggle('advanced');
      },

      setConflictResolution: function (event, code) {
        view.set('currentProfile.conflictResolution', Number(code));
      },

      ignoreKey: function (event) {
        if (event.original.key === 'Enter') {
          event.original.preventDefault();
          view.fire('addIgnore');
        }
      },

      addIgnore: function () {
        var text = view.get('ignoreInsert');
        view.set('fieldErrors.ignore', '');
        if (!text) return;
        checkPattern(text).then(function (problem) {
          if (view.get('ignoreInsert') !== text) return;
          if (problem) {
            view.set('fieldErrors.ignore', problem);
            return;
          }
          view.push('currentProfile.ignore', text);
          view.set('ignoreInsert', '');
        });
      },

      removeIgnore: function (event, index) {
        view.splice('currentProfile.ignore', index, 1);
        focusLater('#ignoreInsert');
      },

      cancelProfile: function () {
        var id = view.get('currentProfile.id');
        showMain(id ? '.profile-row[data-id="' + id + '"] .edit-profile' : '.new-profile');
      },

      createProfile: function () {
        saveWith('POST');
      },

      saveProfile: function () {
        saveWith('PUT');
      },

      deleteProfile: function () {
        $('#deleteConfirm').modal('show');
      },

      confirmDelete: function () {
        var profile = view.get('currentProfile');
        $('#deleteConfirm').modal('hide');
        call('DELETE', '/profile/', profile.record()).then(function () {
          showMain('.new-profile');
        }, raiseAlerts);
      },

      openLocalPicker: function () {
        view.set({ picker: 'local', root: null, selectKeypath: null });
        $('#localPicker').modal('show');
        loadLocalRoot();
      },

      toggleNode: function (event) {
        var keypath = event.keypath;
        var open = !view.get(keypath + '.open');
        view.set(keypath + '.open', open);
        if (open) listChildren(keypath);
      },

      selectNode: function (event) {
        event.original.preventDefault();
        view.set('selectKeypath', event.keypath);
      },

      goUp: function () {
        var path = view.get('root.path');
        var separator = separatorOf(path);
        var pieces = path.split(separator);
        if (pieces.length <= 1) return;
        pieces.pop();
        setRoot(pieces.join(separator) || separator, null);
      },

      selectLocalFolder: function () {
        var path = selectedPath();
        if (path !== null) view.set('currentProfile.localPath', path);
        $('#localPicker').modal('hide');
      },

      openRemotePicker: function () {
        stopConnecting();
        view.set({
          picker: 'remote',
          root: null,
          clientError: null,
          clientUrlError: '',
          selectKeypath: null,
          remoteClientSet: false
        });
        $('#remotePicker').modal('show');
        var client = view.get('currentProfile.client');
        if (client.url && (client.token || client.password)) connect(client.copy());
      },

      connectClient: function (event) {
        event.original.preventDefault();
        var client = view.get('currentProfile.client');
        var error = view.get('clientError');
        if (error && isBadCredentials(error.message) && client.token) {
          client.token = '';
          view.update('currentProfile.client');
        }
        connect(client.copy());
      },

      cancelConnect: function () {
        stopConnecting();
        view.set('clientError', { message: 'Connecting was cancelled.', details: '' });
        focusLater('#connectClient');
      },

      toggleErrorDetails: function () {
        view.toggle('showErrorDetails');
      },

      clearClientError: function () {
        view.set('clientError', null);
        focusLater('#clientUrl');
      },

      changeClient: function () {
        view.set({ remoteClientSet: false, root: null, selectKeypath: null });
        focusLater('#clientUrl');
      },

      selectRemoteFolder: function () {
        var path = selectedPath();
        if (path !== null) view.set('currentProfile.remotePath', path);
        $('#remotePicker').modal('hide');
      }
    };
  }

  function template(id) {
    return document.getElementById(id).innerHTML;
  }

  // A dialog gives the focus back to the element that had it before the dialog opened. Once
  // open, it focuses its first field, unless the user went to one of its fields while it faded
  // in: the library focuses the dialog itself as it is shown, and what the user was typing
  // would land in another field.
  function keepFocusAcrossDialogs() {
    var before = {};
    var chosenWhileOpening = {};
    $(document).on('show.bs.modal', '.modal', function () {
      before[this.id] = document.activeElement;
      chosenWhileOpening[this.id] = null;
    });
    $(document).on('focusin', '.modal', function (event) {
      if (event.target !== this && chosenWhileOpening[this.id] !== undefined) {
        chosenWhileOpening[this.id] = event.target;
      }
    });
    $(document).on('shown.bs.modal', '.modal', function () {
      var chosen = chosenWhileOpening[this.id];
      delete chosenWhileOpening[this.id];
      var first = chosen && this.contains(chosen) ? chosen :
        this.querySelector('[data-autofocus]') || this.querySelector('.modal-footer .btn-primary, .modal-footer .btn');
      if (first) first.focus();
    });
    $(document).on('hidden.bs.modal', '.modal', function () {
      if (this.id === 'remotePicker') stopConnecting();
      var element = before[this.id];
      delete before[this.id];
      if (element && document.body.contains(element)) element.focus();
    });
  }

  $(function () {
    Ractive.DEBUG = false;
    view = new Ractive({
      el: 'main',
      template: template('mainTemplate'),
      partials: {
        mainPage: template('mainPageTemplate'),
        stateCell: template('stateCellTemplate'),
        directionIcon: template('directionIconTemplate'),
        profileEditor: template('profileEditorTemplate'),
        folderTree: template('folderTreeTemplate'),
        localPicker: template('localPickerTemplate'),
        remotePicker: template('remotePickerTemplate'),
        deleteConfirm: template('deleteConfirmTemplate')
      },
      data: {
        page: 'main',
        tab: 'profiles',
        alerts: [],
        profiles: [],
        states: {},
        logs: [],
        logPage: 0,
        showHidden: false,
        skipToken: false,
        connecting: false,
        fieldErrors: {},
        lostContact: '',
        directionTitle: function (direction) {
          return DIRECTION_TITLES[direction === 0 || direction === 1 ? direction : 2];
        },
        timeText: timeText,
        plural: plural
      }
    });
    view.on(handlers());
    view.observe('showHidden', function () {
      if (view.get('picker') === 'local' && view.get('root')) loadLocalRoot();
    }, { init: false });
    Object.keys(FIELD_INPUTS).forEach(function (field) {
      if (field === 'ignore') return;
      view.observe('currentProfile.' + field, function () { recheckField(field); }, { init: false });
    });
    view.observe('ignoreInsert', function () { view.set('fieldErrors.ignore', ''); }, { init: false });
    view.observe('currentProfile.client.url', function () { view.set('clientUrlError', ''); }, { init: false });
    keepFocusAcrossDialogs();

    loadProfiles().then(statesLoop);
    logLoop();
  });
})();
