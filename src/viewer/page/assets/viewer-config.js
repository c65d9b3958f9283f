// The page's configuration element. Anything but exactly the three expected
// members stops the viewer before it connects.

import { findRepeatedKey } from './viewer-json-scan.js';

const EXPECTED = { readOnly: true, transport: 'websocket', wsPath: 'ws' };

export function readViewerConfig(text) {
  if (typeof text !== 'string' || findRepeatedKey(text) !== null) return null;
  let config;
  try {
    config = JSON.parse(text);
  } catch {
    return null;
  }
  if (config === null || typeof config !== 'object' || Array.isArray(config)) return null;
  const keys = Object.keys(config);
  if (keys.length !== 3) return null;
  for (const [key, value] of Object.entries(EXPECTED)) {
    if (config[key] !== value) return null;
  }
  return config;
}
