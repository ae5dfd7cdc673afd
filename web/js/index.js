// Brinmoor Sync in the browser: lists the sync profiles with their live status, edits them with
// pickers for the local and the remote folder, and pages through the activity log. It talks to
// the program only through its JSON interface; every answer is an envelope with "status",
// "data", "message" and "failures".
(function () {
  'use strict';

  var LAST_LOOK_KEY = 'brinmoor-sync-lastloglook';
  // A path that has a name beginning with a full stop: hidden files and folders.
  var HIDDEN_PATTERN = '(/\\.|^\\.{1}.+$)';
  var STATUS_PERIOD_MS = 3000;
  var DEFAULT_LEAD = 'An error occurred!';
  var BAD_CREDENTIALS = 'Invalid user and / or password';

  // What a profile that does not run is doing, in plain words.
  var STATE_LABELS = {
    starting: 'Starting',
    retrying: 'Waiting to retry',
    localFolderMissing: 'Local folder missing',
    serverFolderMissing: 'Server folder missing',
    awaitingConfirmation: 'Waiting for your confirmation'
  };
  // A start that failed at the server, not at the profile's own folder.
  var SERVER_ERROR = 'Error accessing the remote sync path';

  var DIRECTION_TITLES = [
    'Sync files to local and remote',
    'Sync files to the remote location only',
    'Sync files to the local location only'
  ];

  var view;

  // ---- Talking to the program ----

  // Why a call failed: the envelope's message and the messages of its failures.
  function failureOf(xhr) {
    var answer = xhr.responseJSON;
    if (answer && typeof answer === 'object' && typeof answer.status === 'string') {
      var failures = Array.isArray(answer.failures) ? answer.failures : [];
      return {
        message: answer.message ? String(answer.message) : 'The program answered "' + answer.status + '" without a message.',
        failures: failures.map(function (f) {
          return f && typeof f === 'object' && f.message ? String(f.message) : JSON.stringify(f);
        })
      };
    }
    if (xhr.status === 0) {
      return { message: 'The program could not be reached. Is Brinmoor-Sync still running?', failures: [] };
    }
    // Not an envelope, such as the plain "404 page not found".
    var text = (xhr.responseText || '').trim();
    if (text.length > 300) text = text.slice(0, 300) + '...';
    return {
      message: 'The program answered "' + xhr.status + (xhr.statusText ? ' ' + xhr.statusText : '') +
        '" instead of a JSON answer' + (text ? ': ' + text : '.'),
      failures: []
    };
  }

  // Calls the program and resolves with the envelope's data, or rejects with failureOf.
  // GET requests carry their input as the JSON text of the query string. It is percent-encoded
  // whole, so that a "+", "&", "#" or "%" in a password or a path reaches the program unchanged.
  function call(method, path, input) {
    var settings = { method: method, url: path, dataType: 'json' };
    if (method === 'GET') {
      if (input !== undefined) settings.url = path + '?' + encodeURIComponent(JSON.stringify(input));
    } else if (input !== undefined) {
      settings.contentType = 'application/json';
      settings.processData = false;
      settings.data = JSON.stringify(input);
    }
    return new Promise(function (resolve, reject) {
      $.ajax(settings).then(function (answer, textStatus, xhr) {
        if (answer && answer.status === 'success') {
          resolve(answer.data);
        } else {
          xhr.responseJSON = answer;
          reject(failureOf(xhr));
        }
      }, function (xhr) {
        // The session has ended (the secret was replaced): the page without one is the sign-in form.
        if (xhr.status === 401) window.location.replace('/');
        reject(failureOf(xhr));
      });
    });
  }

  // ---- Alerts ----

  function addAlert(detail, type, lead) {
    view.push('alerts', { type: type || 'danger', lead: lead || DEFAULT_LEAD, detail: detail });
  }

  function raiseAlerts(failure) {
    if (failure.failures.length > 0) {
      failure.failures.forEach(function (message) { addAlert(message); });
    } else {
      addAlert(failure.message);
    }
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

  Client.prototype.requestToken = function (name) {
    return call('POST', '/remote/token/', { name: name, client: this });
  };

  // Connects this client: asks for a token first unless the user keeps the password, then
  // opens the server's root folder in the remote picker.
  Client.prototype.connect = function () {
    var client = this;
    if (!client.token && !view.get('skipToken')) {
      client.requestToken(view.get('currentProfile.name')).then(function (token) {
        if (!token || !token.token) {
          view.set('clientError', 'The server created no token.');
          return;
        }
        client.token = token.token;
        client.password = '';
        view.update('currentProfile.client');
        client.connect();
      }, function (failure) {
        view.set('clientError', failure.message);
      });
      return;
    }
    call('GET', '/remote/root/', { client: client }).then(function (path) {
      view.set({
        root: makeNode(path, path, client, true),
        selectKeypath: null,
        remoteClientSet: true,
        clientError: null
      });
      listChildren('root');
    }, function (failure) {
      view.set('clientError', failure.message);
    });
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

  Profile.prototype.send = function (method) {
    var seconds = parseInt(String(this.conflictDurationSeconds), 10);
    this.conflictDurationSeconds = isNaN(seconds) ? 0 : seconds;
    return call(method, '/profile/', this);
  };

  Profile.prototype.create = function () { return this.send('POST'); };
  Profile.prototype.save = function () { return this.send('PUT'); };
  Profile.prototype.remove = function () { return this.send('DELETE'); };

  Profile.fetchStatus = function (id) {
    call('GET', '/profile/status/', { id: id }).then(function (status) {
      var profiles = view.get('profiles') || [];
      for (var i = 0; i < profiles.length; i++) {
        if (profiles[i].id === id) {
          var keypath = 'profiles.' + i + '.';
          view.set(keypath + 'status', status.status);
          view.set(keypath + 'statusCount', status.count);
          view.set(keypath + 'state', status.state || 'running');
          view.set(keypath + 'stateDetail', status.detail || '');
          view.set(keypath + 'nextTry', status.nextTry || '');
          return;
        }
      }
    }, function () {
      // The row keeps its last status; the next pass asks again.
    });
  };

  // The user's word on a burst of deletions: carry them out on the other side too, or bring the
  // deleted files back from it.
  Profile.confirmDeletions = function (id, action) {
    call('POST', '/profile/deletions/', { id: id, action: action }).then(function () {
      Profile.fetchStatus(id);
    }, raiseAlerts);
  };

  function loadProfiles() {
    call('GET', '/profile/').then(function (profiles) {
      view.set('profiles', profiles);
      (profiles || []).forEach(function (p) { Profile.fetchStatus(p.id); });
    }, raiseAlerts);
  }

  function statusLoop() {
    (view.get('profiles') || []).forEach(function (p) { Profile.fetchStatus(p.id); });
    setTimeout(statusLoop, STATUS_PERIOD_MS);
  }

  function showMain() {
    view.set({ page: 'main', tab: 'profiles', loading: false });
  }

  function openEditor(page, profile) {
    view.set({
      currentProfile: profile,
      ignoreInsert: '',
      advanced: false,
      loading: false,
      page: page
    });
  }

  // ---- Activity log ----

  function lastLook() {
    var stored = window.localStorage.getItem(LAST_LOOK_KEY);
    var when = stored ? new Date(stored) : new Date(0);
    return isNaN(when.getTime()) ? new Date(0) : when;
  }

  function loadLog() {
    var page = view.get('logPage');
    call('GET', '/log/', { page: page }).then(function (entries) {
      entries = entries || [];
      if (page === 0 && entries.length > 0) {
        view.set('newErrors', new Date(entries[0].when) > lastLook());
      }
      entries.forEach(function (entry) {
        var when = new Date(entry.when);
        if (!isNaN(when.getTime())) entry.when = when.toLocaleString();
      });
      view.set('logs', entries);
    }, raiseAlerts);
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
      },

      showProfiles: function (event) {
        event.original.preventDefault();
        view.set('tab', 'profiles');
        loadProfiles();
      },

      showLog: function (event) {
        event.original.preventDefault();
        window.localStorage.setItem(LAST_LOOK_KEY, new Date().toISOString());
        view.set('tab', 'log');
        loadLog();
      },

      prevLogPage: function () {
        view.set('logPage', Math.max(0, view.get('logPage') - 1));
        loadLog();
      },

      nextLogPage: function () {
        view.set('logPage', view.get('logPage') + 1);
        loadLog();
      },

      newProfile: function () {
        openEditor('newProfile', new Profile());
      },

      confirmDeletions: function (event, action) {
        Profile.confirmDeletions(event.context.id, action);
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
        view.set('currentProfile.ignoreErr', null);
        var text = view.get('ignoreInsert');
        if (!text) return;
        try {
          new RegExp(text);
        } catch (e) {
          view.set('currentProfile.ignoreErr', 'Invalid Regex!');
          return;
        }
        view.push('currentProfile.ignore', text);
        view.set('ignoreInsert', '');
      },

      removeIgnore: function (event, index) {
        view.splice('currentProfile.ignore', index, 1);
      },

      cancelProfile: function () {
        showMain();
      },

      createProfile: function () {
        saveWith('create');
      },

      saveProfile: function () {
        saveWith('save');
      },

      deleteProfile: function () {
        view.get('currentProfile').remove().then(function () {
          loadProfiles();
          showMain();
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
        view.set({
          picker: 'remote',
          root: null,
          clientError: null,
          selectKeypath: null,
          remoteClientSet: false
        });
        $('#remotePicker').modal('show');
        var client = view.get('currentProfile.client');
        if (client.url) client.copy().connect();
      },

      connectClient: function (event) {
        event.original.preventDefault();
        var client = view.get('currentProfile.client');
        var error = view.get('clientError') || '';
        if (error.indexOf(BAD_CREDENTIALS) >= 0 && client.token) {
          client.token = '';
          view.update('currentProfile.client');
        }
        client.connect();
      },

      clearClientError: function () {
        view.set('clientError', null);
      },

      changeClient: function () {
        view.set({ remoteClientSet: false, root: null, selectKeypath: null });
      },

      selectRemoteFolder: function () {
        var path = selectedPath();
        if (path !== null) view.set('currentProfile.remotePath', path);
        $('#remotePicker').modal('hide');
      }
    };
  }

  function saveWith(operation) {
    var profile = view.get('currentProfile');
    view.set('loading', true);
    profile[operation]().then(function () {
      view.set('loading', false);
      showMain();
      loadProfiles();
    }, function (failure) {
      view.set('loading', false);
      view.set('currentProfile.profileError', failure.message);
    });
  }

  function template(id) {
    return document.getElementById(id).innerHTML;
  }

  $(function () {
    Ractive.DEBUG = false;
    view = new Ractive({
      el: 'main',
      template: template('mainTemplate'),
      partials: {
        mainPage: template('mainPageTemplate'),
        directionIcon: template('directionIconTemplate'),
        profileEditor: template('profileEditorTemplate'),
        folderTree: template('folderTreeTemplate'),
        localPicker: template('localPickerTemplate'),
        remotePicker: template('remotePickerTemplate')
      },
      data: {
        page: 'main',
        tab: 'profiles',
        alerts: [],
        logPage: 0,
        showHidden: false,
        skipToken: false,
        directionTitle: function (direction) {
          return DIRECTION_TITLES[direction === 0 || direction === 1 ? direction : 2];
        },
        // What a profile that does not run is doing; empty while it runs, so the row shows its
        // sync status instead.
        stateLabel: function (state, detail) {
          if (state === 'retrying' && String(detail || '').indexOf(SERVER_ERROR) === 0) {
            return 'Cannot reach the server';
          }
          return STATE_LABELS[state] || '';
        },
        retryTime: function (nextTry) {
          var when = new Date(nextTry);
          return isNaN(when.getTime()) ? nextTry : when.toLocaleTimeString();
        }
      }
    });
    view.on(handlers());
    view.observe('showHidden', function () {
      if (view.get('picker') === 'local' && view.get('root')) loadLocalRoot();
    }, { init: false });

    loadProfiles();
    loadLog();
    statusLoop();
  });
})();
