// Receives the test's offer, answers it, listens to the stream and reports back to the test's server:
// POST /answer, then /tones (the dominant frequency of each channel), then /stats (the receiver's RTP
// statistics after the requested listening time). Every step also logs to /log, for the test's output.

const post = (path, body) =>
  fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const log = (text) => post('/log', { text }).catch(() => {});

function dominantFrequency(analyser, sampleRate) {
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  let best = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  // Refine between neighbouring bins (parabolic interpolation on the dB values).
  let offset = 0;
  if (best > 0 && best < bins.length - 1) {
    const a = bins[best - 1], b = bins[best], c = bins[best + 1];
    const denominator = a - 2 * b + c;
    if (denominator !== 0 && isFinite(denominator)) offset = 0.5 * (a - c) / denominator;
  }
  return { hz: (best + offset) * sampleRate / analyser.fftSize, db: bins[best] };
}

async function statistics(pc) {
  const report = await pc.getStats();
  const out = { inbound: null, remoteOutbound: null, codec: null, transport: null, pair: null };
  report.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') out.inbound = s;
    if (s.type === 'remote-outbound-rtp' && s.kind === 'audio') out.remoteOutbound = s;
  });
  if (out.inbound && out.inbound.codecId) out.codec = report.get(out.inbound.codecId);
  report.forEach((s) => {
    if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') out.pair = s;
  });
  if (out.pair) {
    const local = report.get(out.pair.localCandidateId);
    const remote = report.get(out.pair.remoteCandidateId);
    out.pair = { local: local && local.candidateType, remote: remote && remote.candidateType,
                 localAddress: local && local.address, remoteAddress: remote && remote.address };
  }
  return out;
}

function listen(pc, stream, settings) {
  // A remote stream feeds Web Audio only while a media element plays it too.
  const element = document.createElement('audio');
  element.muted = true;
  element.srcObject = stream;
  element.play().catch((e) => log('audio element: ' + e));
  document.body.appendChild(element);

  const context = new AudioContext();
  context.resume();
  const source = context.createMediaStreamSource(stream);
  const splitter = context.createChannelSplitter(2);
  source.connect(splitter);
  const analysers = [0, 1].map((channel) => {
    const analyser = context.createAnalyser();
    analyser.fftSize = 8192;
    analyser.smoothingTimeConstant = 0;
    splitter.connect(analyser, channel);
    return analyser;
  });

  const started = performance.now();
  let agreeing = 0;
  let reported = false;
  const timer = setInterval(() => {
    const [left, right] = analysers.map((a) => dominantFrequency(a, context.sampleRate));
    const audible = left.db > -70 && right.db > -70;
    const match = audible && Math.abs(left.hz - 440) < 15 && Math.abs(right.hz - 880) < 15;
    agreeing = match ? agreeing + 1 : 0;
    const elapsed = performance.now() - started;
    if (!reported && (agreeing >= 3 || elapsed > settings.toneTimeoutMs)) {
      reported = true;
      clearInterval(timer);
      post('/tones', { ok: agreeing >= 3, leftHz: left.hz, rightHz: right.hz, leftDb: left.db, rightDb: right.db,
                       sampleRate: context.sampleRate, channels: source.channelCount });
      setTimeout(async () => post('/stats', await statistics(pc)), settings.statsAfterMs);
    }
  }, 100);
}

async function main() {
  const settings = await (await fetch('/offer')).json();
  const pc = new RTCPeerConnection({ iceServers: settings.iceServers || [],
                                     iceTransportPolicy: settings.iceTransportPolicy || 'all' });
  const candidates = [];
  let gathered;
  const gatheringDone = new Promise((resolve) => (gathered = resolve));
  pc.onicecandidate = (e) => (e.candidate ? e.candidate.candidate && candidates.push(e.candidate.candidate)
                                          : gathered());
  pc.onconnectionstatechange = () => log('connection ' + pc.connectionState);
  pc.ontrack = (e) => listen(pc, e.streams[0] || new MediaStream([e.track]), settings);

  await pc.setRemoteDescription({ type: 'offer', sdp: settings.sdp });
  for (const candidate of settings.candidates) await pc.addIceCandidate({ candidate, sdpMid: 'audio' });
  const answer = await pc.createAnswer();
  // Chromium decodes Opus as mono unless its own answer asks for stereo.
  answer.sdp = answer.sdp.replace(/a=fmtp:111 ([^\r\n]*)/,
                                  (line, params) => (params.includes('stereo=1') ? line : line + ';stereo=1'));
  await pc.setLocalDescription(answer);
  await Promise.race([gatheringDone, new Promise((r) => setTimeout(r, 3000))]);
  const sdp = settings.candidatesInside ? pc.localDescription.sdp : answer.sdp;
  await post('/answer', { sdp, candidates: settings.candidatesInside ? [] : candidates });
  log('answered with ' + candidates.length + ' candidates');
}

main().catch((e) => log('page error: ' + e));
