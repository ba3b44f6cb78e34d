// The listener page: joins the studio's session on the listening service, answers the plug-in's WebRTC
// offer, plays the stream in stereo and tells the service whether it is playing. It rejoins by itself after
// a drop and leaves when the page closes.
//
// Add ?debug to the address to log the detected level and pitch of each channel once a second.
'use strict';

(() => {
  const studioId = decodeURIComponent(location.pathname.split('/')[2] || '');
  const debug = new URLSearchParams(location.search).has('debug');
  const base = '/listen/' + encodeURIComponent(studioId);

  const texts = {
    connecting: ['Connecting…', 'Setting up the connection to the studio.'],
    waiting: ['Waiting for the stream', 'The studio has not started streaming yet. This page connects by itself when it does.'],
    live: ['Live', 'You are listening to the studio.'],
    blocked: ['Ready', 'Your browser needs a click before it plays sound.'],
    paused: ['Paused', 'The studio is on standby. The sound comes back by itself.'],
    ended: ['Stream ended', 'The studio stopped streaming. This page reconnects by itself if it starts again.'],
    full: ['Stream full', 'This stream has as many listeners as it can take. Retrying…'],
    offline: ['Reconnecting…', 'The listening service cannot be reached. Retrying…'],
  };

  const element = (id) => document.getElementById(id);
  const ui = {
    state: element('state'),
    title: element('title'),
    detail: element('detail'),
    button: element('listen'),
    audio: element('player'),
    meterLeft: element('meter-left'),
    meterRight: element('meter-right'),
  };

  // What this page knows; only the functions below change it.
  let listener = null;          // { id, key } once joined
  let pollMs = 1000;
  let failures = 0;             // consecutive failed requests, for the back-off
  let sessionState = 'offline'; // 'live' | 'paused' | 'offline', as the service last said
  let everLive = false;
  let pageState = '';
  let peer = null;              // the RTCPeerConnection of the current offer
  let peerSeq = 0;              // the offer number it answers
  let bufferMs = 0;
  let troubleSince = 0;         // when the connection went disconnected or failed
  let negotiationFailures = 0;  // offers in a row this browser could not answer
  let rejoinAt = 0;             // no new join before this time (ms since 1970)
  let sessionEpoch = 0;         // the studio's session this page has seen since it joined (0: none yet)
  let blocked = false;          // the browser refused to start playback without a click
  let reportedListening = null; // what the service was last told
  let audioContext = null;
  let analysis = null;

  const log = (text) => console.info('orvane-listener: ' + text);

  const publicState = { state: '', listenerId: '', listening: false, left: null, right: null };
  window.orvaneListener = publicState;

  // -----------------------------------------------------------------------------------------------------------
  // Requests

  class HttpError extends Error {
    constructor(status, word, retryAfter) {
      super(word || ('HTTP ' + status));
      this.status = status;
      this.word = word;
      this.retryAfter = retryAfter;
    }
  }

  async function call(method, path, body) {
    const headers = {};
    if (listener) headers['X-Listener-Key'] = listener.key;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const response = await fetch(base + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      credentials: 'omit',
    });
    let reply = null;
    try { reply = await response.json(); } catch (e) { reply = null; }
    if (!response.ok) {
      const retryAfter = Number(response.headers.get('Retry-After')) || 0;
      throw new HttpError(response.status, reply && reply.error, retryAfter);
    }
    return reply;
  }

  // -----------------------------------------------------------------------------------------------------------
  // Display

  /** Playing the stream: connected, and the <audio> element plays it (not stopped by an autoplay block). */
  function listening() {
    return !!peer && peer.connectionState === 'connected' && !blocked && !ui.audio.paused &&
      ui.audio.srcObject !== null;
  }

  function show(state) {
    if (state !== pageState) {
      pageState = state;
      publicState.state = state;
      log('state ' + state);
    }
    ui.state.dataset.state = state;
    ui.title.textContent = texts[state][0];
    ui.detail.textContent = texts[state][1];
    ui.button.hidden = state !== 'blocked';
  }

  function refreshDisplay() {
    if (sessionState === 'offline') {
      show(everLive ? 'ended' : 'waiting');
    } else if (sessionState === 'paused') {
      show('paused');
    } else if (blocked) {
      show('blocked');
    } else if (listening()) {
      show('live');
    } else {
      show('connecting');
    }
    reportListening();
  }

  function reportListening() {
    const now = listening();
    publicState.listening = now;
    if (!listener || peerSeq === 0 || now === reportedListening) return;
    reportedListening = now;
    call('POST', '/' + listener.id + '/listening', { listening: now }).catch(() => { reportedListening = null; });
  }

  // -----------------------------------------------------------------------------------------------------------
  // The poll loop: join, then ask for the session's state once a second.

  let timer = 0;
  function schedule(delayMs) {
    clearTimeout(timer);
    timer = setTimeout(tick, delayMs);
  }

  async function tick() {
    if (!listener && Date.now() < rejoinAt) {
      schedule(rejoinAt - Date.now());
      return;
    }
    try {
      if (!listener) await join();
      if (listener) await poll();
      failures = 0;
      schedule(pollMs);
    } catch (error) {
      schedule(handleFailure(error));
    }
  }

  async function join() {
    const reply = await call('POST', '/join', {});
    listener = { id: reply.listenerId, key: reply.listenerKey };
    sessionEpoch = 0;
    pollMs = reply.pollMs || 1000;
    publicState.listenerId = listener.id;
    reportedListening = null;
    log('joined as ' + listener.id);
  }

  async function poll() {
    const view = await call('GET', '/' + listener.id + '/state');
    const epoch = view.sessionEpoch || 0;
    if (sessionEpoch !== 0 && epoch !== 0 && epoch !== sessionEpoch) {
      // The studio started a new session since this page joined: nothing negotiated before belongs to it,
      // so the page joins it afresh rather than taking its offers on the old footing.
      log('a new session of the studio; joining again');
      leave();
      return;
    }
    if (epoch !== 0) sessionEpoch = epoch;
    sessionState = view.state;
    if (sessionState !== 'offline') everLive = true;
    if (view.offerSeq === 0 && peer) {
      closePeer(); // the plug-in's session ended or restarted: this negotiation is void
    } else if (view.offer && view.offerSeq !== peerSeq) {
      negotiate(view).then(() => {
        negotiationFailures = 0;
      }).catch((error) => {
        // The same offer would fail the same way: join again, as a new listener the plug-in makes a new
        // offer for. Waits grow with repeated failures so that a browser that cannot use any offer does not
        // keep the plug-in busy.
        negotiationFailures += 1;
        const delay = Math.min(1000 * 2 ** (negotiationFailures - 1), 30000);
        log('negotiation failed: ' + error + '; joining again in ' + delay / 1000 + ' s');
        leave();
        rejoinAt = Date.now() + delay;
      });
    }
    if (view.bufferMs !== bufferMs) {
      bufferMs = view.bufferMs;
      applyBuffer();
    }
    checkConnection();
    refreshDisplay();
  }

  /** The delay before the next attempt after a failed request. */
  function handleFailure(error) {
    failures += 1;
    if (error instanceof HttpError) {
      if (error.word === 'listener_not_found' || error.word === 'invalid_listener_key') {
        log('dropped by the service; joining again');
        closePeer();
        listener = null;
        return 0;
      }
      if (error.word === 'session_full') {
        show('full');
        return 5000;
      }
      if (error.retryAfter) return error.retryAfter * 1000;
    } else {
      show('offline');
    }
    return Math.min(1000 * 2 ** Math.min(failures - 1, 4), 15000);
  }

  /** A connection that failed, or stayed disconnected, is given up: the page joins again as a new listener
      and the plug-in makes it a new connection. */
  function checkConnection() {
    if (!peer || sessionState !== 'live') {
      troubleSince = 0;
      return;
    }
    const state = peer.connectionState;
    if (state !== 'failed' && state !== 'disconnected') {
      troubleSince = 0;
      return;
    }
    if (!troubleSince) troubleSince = Date.now();
    if (state === 'failed' || Date.now() - troubleSince > 10000) {
      log('connection ' + state + '; joining again');
      leave();
    }
  }

  function leave() {
    if (listener) {
      const url = base + '/' + listener.id + '/leave';
      const body = JSON.stringify({ listenerKey: listener.key });
      // A beacon survives the page being closed; fetch covers browsers that refuse it.
      if (!navigator.sendBeacon || !navigator.sendBeacon(url, new Blob([body], { type: 'text/plain' }))) {
        fetch(url, { method: 'POST', body, keepalive: true, credentials: 'omit' }).catch(() => {});
      }
    }
    closePeer();
    listener = null;
    publicState.listenerId = '';
  }

  // -----------------------------------------------------------------------------------------------------------
  // WebRTC

  /** Adds stereo=1 to the Opus format parameters of an answer: without it Chromium decodes Opus as mono. */
  function withStereo(sdp) {
    const lines = sdp.split('\r\n');
    const opus = new Set();
    for (const line of lines) {
      const match = /^a=rtpmap:(\d+) opus\/48000\/2/i.exec(line);
      if (match) opus.add(match[1]);
    }
    const out = [];
    const withFmtp = new Set();
    for (const line of lines) {
      const match = /^a=fmtp:(\d+) (.*)$/.exec(line);
      if (match && opus.has(match[1])) {
        const params = match[2].split(';').map((p) => p.trim()).filter((p) => p && !/^(sprop-)?stereo=/.test(p));
        params.push('stereo=1', 'sprop-stereo=1');
        out.push('a=fmtp:' + match[1] + ' ' + params.join(';'));
        withFmtp.add(match[1]);
      } else {
        out.push(line);
      }
    }
    for (const pt of opus) {
      if (withFmtp.has(pt)) continue;
      const at = out.findIndex((line) => line.startsWith('a=rtpmap:' + pt + ' '));
      out.splice(at + 1, 0, 'a=fmtp:' + pt + ' stereo=1;sprop-stereo=1');
    }
    return out.join('\r\n');
  }

  function firstMid(sdp) {
    const match = /^a=mid:(\S+)/m.exec(sdp);
    return match ? match[1] : '0';
  }

  function waitForGathering(connection, timeoutMs) {
    return new Promise((resolve) => {
      if (connection.iceGatheringState === 'complete') return resolve();
      const done = () => {
        if (connection.iceGatheringState !== 'complete') return;
        connection.removeEventListener('icegatheringstatechange', done);
        resolve();
      };
      connection.addEventListener('icegatheringstatechange', done);
      setTimeout(resolve, timeoutMs);
    });
  }

  async function negotiate(view) {
    closePeer();
    const seq = view.offerSeq;
    peerSeq = seq;
    reportedListening = null;
    const servers = (view.iceServers || []).map((s) => (
      s.username ? { urls: s.urls, username: s.username, credential: s.credential } : { urls: s.urls }));
    const connection = new RTCPeerConnection({ iceServers: servers });
    peer = connection;
    const current = () => peer === connection;

    const candidates = [];
    connection.addEventListener('icecandidate', (event) => {
      if (event.candidate && event.candidate.candidate) candidates.push(event.candidate.candidate);
    });
    connection.addEventListener('track', (event) => {
      if (current()) attach(event.streams[0] || new MediaStream([event.track]));
    });
    connection.addEventListener('connectionstatechange', () => {
      if (!current()) return;
      log('connection ' + connection.connectionState);
      checkConnection();
      refreshDisplay();
    });

    await connection.setRemoteDescription({ type: 'offer', sdp: view.offer.sdp });
    const mid = firstMid(view.offer.sdp);
    for (const line of view.offer.candidates || []) {
      const candidate = line.replace(/^a=/, '');
      if (!candidate.startsWith('candidate:')) continue;
      try {
        await connection.addIceCandidate({ candidate, sdpMid: mid, sdpMLineIndex: 0 });
      } catch (error) {
        log('skipped a candidate the browser cannot use: ' + candidate);
      }
    }
    const answer = await connection.createAnswer();
    await connection.setLocalDescription({ type: 'answer', sdp: withStereo(answer.sdp) });
    applyBuffer();
    await waitForGathering(connection, 5000);
    if (!current() || !listener) return;

    try {
      await call('POST', '/' + listener.id + '/answer', {
        offerSeq: seq,
        answer: connection.localDescription.sdp,
        candidates,
      });
      log('answered offer ' + seq + ' with ' + candidates.length + ' candidates');
    } catch (error) {
      // A newer offer replaced this one: the next poll brings it.
      if (!(error instanceof HttpError && error.word === 'offer_superseded')) throw error;
    }
  }

  /** The playback buffer the studio chose (0: the browser's own), where the browser lets the page set it. */
  function applyBuffer() {
    if (!peer) return;
    for (const receiver of peer.getReceivers()) {
      try {
        if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = bufferMs > 0 ? bufferMs : null;
        else if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = bufferMs > 0 ? bufferMs / 1000 : null;
      } catch (error) {
        log('buffer setting refused: ' + error);
      }
    }
  }

  function closePeer() {
    if (peer) {
      peer.close();
      peer = null;
    }
    peerSeq = 0;
    troubleSince = 0;
    ui.audio.srcObject = null;
    stopAnalysis();
  }

  // -----------------------------------------------------------------------------------------------------------
  // Playback and level detection

  function attach(stream) {
    // A remote stream reaches Web Audio only while an <audio> element plays it; the element is also what
    // the listener hears.
    ui.audio.srcObject = stream;
    startAnalysis(stream);
    play();
  }

  function play() {
    const started = ui.audio.play();
    if (!started) return;
    started.then(() => {
      blocked = false;
      // Playback was allowed, so the analysis may run too (Firefox starts Web Audio suspended).
      if (audioContext && audioContext.state === 'suspended') audioContext.resume().catch(() => {});
      refreshDisplay();
    }).catch((error) => {
      if (error.name === 'NotAllowedError') {
        blocked = true;
        refreshDisplay();
      }
    });
  }

  ui.button.addEventListener('click', () => {
    blocked = false;
    if (audioContext && audioContext.state === 'suspended') audioContext.resume();
    play();
    refreshDisplay();
  });
  // Firefox may keep Web Audio suspended while the <audio> element plays: any click starts the meters.
  document.addEventListener('click', () => {
    if (audioContext && audioContext.state === 'suspended') audioContext.resume().catch(() => {});
  });
  ui.audio.addEventListener('playing', refreshDisplay);
  ui.audio.addEventListener('pause', refreshDisplay);

  function startAnalysis(stream) {
    stopAnalysis();
    const Context = window.AudioContext || window.webkitAudioContext;
    if (!Context) return;
    if (!audioContext) audioContext = new Context();
    const source = audioContext.createMediaStreamSource(stream);
    const splitter = audioContext.createChannelSplitter(2);
    const silent = audioContext.createGain();
    silent.gain.value = 0;
    const analysers = [0, 1].map((channel) => {
      const analyser = audioContext.createAnalyser();
      analyser.fftSize = 8192;
      analyser.smoothingTimeConstant = 0;
      splitter.connect(analyser, channel);
      analyser.connect(silent); // keeps every browser pulling audio through the analysers
      return analyser;
    });
    source.connect(splitter);
    silent.connect(audioContext.destination);
    const timer = setInterval(measure, 100);
    analysis = { source, splitter, silent, analysers, timer, lastLog: 0 };
  }

  function stopAnalysis() {
    if (!analysis) return;
    clearInterval(analysis.timer);
    analysis.source.disconnect();
    analysis.silent.disconnect();
    analysis = null;
    ui.meterLeft.style.width = '0';
    ui.meterRight.style.width = '0';
  }

  /** Level (dBFS, RMS) and the frequency of the strongest spectral peak of one channel. */
  function channelReading(analyser) {
    const samples = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const s of samples) sum += s * s;
    const db = 10 * Math.log10(sum / samples.length + 1e-12);

    const spectrum = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(spectrum);
    let peak = 1;
    for (let i = 2; i < spectrum.length - 1; i++) if (spectrum[i] > spectrum[peak]) peak = i;
    // Parabolic interpolation between the neighbouring bins refines the peak to a fraction of a bin.
    const [a, b, c] = [spectrum[peak - 1], spectrum[peak], spectrum[peak + 1]];
    const curvature = a - 2 * b + c;
    const shift = Number.isFinite(curvature) && curvature !== 0 ? 0.5 * (a - c) / curvature : 0;
    const hz = Number.isFinite(b) ? (peak + shift) * audioContext.sampleRate / analyser.fftSize : 0;
    return { db: Math.round(db * 10) / 10, hz: Math.round(hz) };
  }

  /** The debug line: both channels' readings, playback, and what the connection has received. */
  async function logReadings(left, right) {
    let packets = 0;
    let lost = 0;
    let concealed = 0;
    let samples = 0;
    if (peer) {
      try {
        (await peer.getStats()).forEach((report) => {
          if (report.type === 'inbound-rtp' && report.kind === 'audio') {
            packets += report.packetsReceived || 0;
            lost += report.packetsLost || 0;
            concealed += report.concealedSamples || 0;
            samples += report.totalSamplesReceived || 0;
          }
        });
      } catch (error) {
        // statistics are a diagnostic only
      }
    }
    log('audio left=' + left.hz + 'Hz/' + left.db + 'dB right=' + right.hz + 'Hz/' + right.db + 'dB listening=' +
        listening() + ' packets=' + packets + ' lost=' + lost + ' context=' + (audioContext ? audioContext.state : 'none') +
        ' concealed=' + concealed + ' samples=' + samples);
  }

  function measure() {
    if (!analysis) return;
    const [left, right] = analysis.analysers.map(channelReading);
    publicState.left = left;
    publicState.right = right;
    const width = (db) => Math.max(0, Math.min(100, (db + 60) * 100 / 60)) + '%';
    ui.meterLeft.style.width = width(left.db);
    ui.meterRight.style.width = width(right.db);
    if (debug && Date.now() - analysis.lastLog >= 1000) {
      analysis.lastLog = Date.now();
      logReadings(left, right);
    }
  }

  // -----------------------------------------------------------------------------------------------------------
  // Page life

  window.addEventListener('pagehide', leave);
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) schedule(0); // back from the page cache: join again
  });

  show('connecting');
  schedule(0);
})();
