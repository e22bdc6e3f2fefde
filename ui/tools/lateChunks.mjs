// A Vite plugin that keeps the page one bundle: a file the page fetches
// later may be refused (KIVO stopped or restarting) and must never stand
// between the user and what they typed. Only the code highlighter's
// grammars load on first use (they are many and each is small; a failed one
// leaves its fence plain and is fetched again). Any other chunk loaded
// later fails the build, naming the module that made it.
const GRAMMARS = /[\\/]node_modules[\\/]highlight\.js[\\/](?:lib|es)[\\/]languages[\\/][^\\/]+\.js$/;

/** The chunks of `bundle` loaded after the page started, other than grammars. */
export function lateChunks(bundle) {
  return Object.values(bundle)
    .filter((c) => c.type === 'chunk' && !c.isEntry && (c.isDynamicEntry || c.isImplicitEntry))
    .filter((c) => !GRAMMARS.test(c.facadeModuleId ?? ''))
    .map((c) => ({ file: c.fileName, module: c.facadeModuleId ?? c.moduleIds?.[0] ?? '?' }));
}

export function onlyGrammarsLoadLate() {
  return {
    name: 'kivo-only-grammars-load-late',
    apply: 'build',
    generateBundle(_options, bundle) {
      const late = lateChunks(bundle);
      if (late.length) {
        this.error(
          'these modules load after the page started (import them statically): ' +
            late.map((c) => `${c.module} -> ${c.file}`).join(', '),
        );
      }
    },
  };
}
