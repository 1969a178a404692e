// Loads nostr-tools from this folder's node_modules, or explains how to get it.
export async function loadNostrTools() {
  try {
    const [pure, nip44, nip59, nip13, utils] = await Promise.all([
      import('nostr-tools/pure'),
      import('nostr-tools/nip44'),
      import('nostr-tools/nip59'),
      import('nostr-tools/nip13'),
      import('nostr-tools/utils'),
    ]);
    return { pure, nip44, nip59, nip13, utils };
  } catch (e) {
    console.error(
      'nostr-tools is not installed in tests/interop: run scripts/install-deps.sh ' +
        '(or `npm ci` in tests/interop) first.\n' +
        `cause: ${e.message}`,
    );
    process.exit(1);
  }
}

// Counts checks and prints each failure; finish() prints the summary line
// and ends the process, failing when any check failed.
export function checker() {
  let passed = 0;
  let failed = 0;
  return {
    check(ok, what, detail = '') {
      if (ok) {
        passed++;
        return;
      }
      failed++;
      console.log(`FAIL ${what}${detail ? ': ' + detail : ''}`);
    },
    finish(name) {
      console.log(`${name}: ${passed} passed, ${failed} failed`);
      process.exit(failed === 0 ? 0 : 1);
    },
  };
}
