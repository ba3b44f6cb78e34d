// Wraps the listener page's script for latency measurements (measure_e2e.py serves the result with the
// service's --page-dir; the product's page is unchanged). The same file runs in two places:
//
// - in the page, it records the page's peer connections, runs the page's own script (inserted at the
//   marker below), and feeds whatever the <audio> element plays into an AudioWorklet that finds clicks;
// - as that AudioWorklet's module (the page's content security policy allows scripts from the service only,
//   so the worklet loads this same file), it registers the detector.
//
// For every click it logs "orvane-click played=<wall-clock ms> ...": the moment the click's first loud sample
// leaves Web Audio's output, from the context's output timestamp. Every five seconds it logs the receiver's
// jitter-buffer figures ("orvane-jitter ...").
if (typeof registerProcessor === 'function') {
  const threshold = 0.4;         // the demo tones peak at 0.25; the clicks (0.9 sent) arrive at about 0.6
  const refractorySeconds = 0.2; // one report per click

  class ClickDetector extends AudioWorkletProcessor {
    constructor() {
      super();
      this.sinceLast = Infinity;
    }

    process(inputs) {
      const channels = inputs[0] || [];
      const frames = channels.length ? channels[0].length : 0;
      for (let i = 0; i < frames; i++) {
        this.sinceLast += 1;
        let peak = 0;
        for (const channel of channels) peak = Math.max(peak, Math.abs(channel[i]));
        if (peak > threshold && this.sinceLast > refractorySeconds * sampleRate) {
          this.sinceLast = 0;
          this.port.postMessage({ frame: currentFrame + i, peak });
        }
      }
      return true;
    }
  }
  registerProcessor('orvane-click-detector', ClickDetector);
} else {
  const peers = [];
  const NativePeerConnection = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const connection = new NativePeerConnection(...args);
    peers.push(connection);
    return connection;
  };
  window.RTCPeerConnection.prototype = NativePeerConnection.prototype;

  (function () {
    /*@LISTENER_JS@*/
  })();

  (() => {
    const log = (text) => console.info(text);
    const player = document.getElementById('player');
    let context = null;
    let detector = null;
    let source = null;
    let attached = null;

    async function prepare() {
      if (context) return;
      context = new AudioContext({ latencyHint: 'interactive' });
      await context.audioWorklet.addModule('/static/listener.js');
      detector = new AudioWorkletNode(context, 'orvane-click-detector');
      const silent = context.createGain();
      silent.gain.value = 0;
      detector.connect(silent).connect(context.destination);
      detector.port.onmessage = (event) => {
        const stamp = context.getOutputTimestamp();
        const clickTime = event.data.frame / context.sampleRate;
        const played = stamp.performanceTime > 0
          ? performance.timeOrigin + stamp.performanceTime + (clickTime - stamp.contextTime) * 1000
          : performance.timeOrigin + performance.now() + (clickTime - context.currentTime) * 1000 +
            (context.outputLatency || 0) * 1000;
        log('orvane-click played=' + played.toFixed(1) + ' peak=' + event.data.peak.toFixed(2) +
            ' base=' + (context.baseLatency * 1000).toFixed(1) + 'ms output=' +
            ((context.outputLatency || 0) * 1000).toFixed(1) + 'ms');
      };
    }

    setInterval(async () => {
      const stream = player.srcObject;
      if (stream === attached) return;
      attached = stream;
      if (source) {
        source.disconnect();
        source = null;
      }
      if (!stream) return;
      await prepare();
      if (context.state === 'suspended') await context.resume().catch(() => {});
      if (player.srcObject !== stream) return;
      source = context.createMediaStreamSource(stream);
      source.connect(detector);
    }, 100);

    let previous = null;
    setInterval(async () => {
      const connection = peers[peers.length - 1];
      if (!connection || connection.connectionState !== 'connected') return;
      let inbound = null;
      let pairType = '';
      const reports = await connection.getStats();
      reports.forEach((report) => {
        if (report.type === 'inbound-rtp' && report.kind === 'audio') inbound = report;
        if (report.type === 'candidate-pair' && report.nominated && report.state === 'succeeded') {
          const local = reports.get(report.localCandidateId);
          const remote = reports.get(report.remoteCandidateId);
          pairType = (local ? local.candidateType : '?') + '/' + (remote ? remote.candidateType : '?');
        }
      });
      if (!inbound) return;
      if (previous && inbound.jitterBufferEmittedCount > previous.jitterBufferEmittedCount) {
        const emitted = inbound.jitterBufferEmittedCount - previous.jitterBufferEmittedCount;
        const delay = (inbound.jitterBufferDelay - previous.jitterBufferDelay) / emitted * 1000;
        const target = ((inbound.jitterBufferTargetDelay || 0) - (previous.jitterBufferTargetDelay || 0)) /
          emitted * 1000;
        log('orvane-jitter delay=' + delay.toFixed(1) + 'ms target=' + target.toFixed(1) + 'ms pair=' + pairType +
            ' packets=' + inbound.packetsReceived + ' lost=' + inbound.packetsLost + ' arrival-jitter=' +
            ((inbound.jitter || 0) * 1000).toFixed(1) + 'ms concealed=' + (inbound.concealedSamples || 0) +
            ' accelerated=' + (inbound.removedSamplesForAcceleration || 0) + ' stretched=' +
            (inbound.insertedSamplesForDeceleration || 0));
      }
      previous = inbound;
    }, 5000);
  })();
}
