// Placeholder until this checker is written: it reports a failure of the
// checker itself, which every runner treats as "could not check".
process.stderr.write('this checker is not available in this build\n');
process.exit(2);
