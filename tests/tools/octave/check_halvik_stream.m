function check_halvik_stream(whole, behind, ended, silent)
% CHECK_HALVIK_STREAM  halvik_stream against the stand-in stream servers on
% the loopback ports given: WHOLE sends records 0, 1, ... in bursts; BEHIND
% serves a second client only once its first has gone; ENDED sends 100
% records and closes; SILENT sends nothing. Record k is [k, -k/2, k/1000,
% k + 0.25]. Ends Octave with status 1 on the first failed check.
  pkg load instrument-control
  host = '127.0.0.1';
  expected = @(n) [(0:n-1)', -(0:n-1)' / 2, (0:n-1)' / 1000, (0:n-1)' + 0.25];

  % More than one chunk of 2048 records, in bursts that split records.
  check(isequal(halvik_stream(4321, host, whole, 20), expected(4321)), 'the records of a whole stream');
  % Waiting seconds behind another client is no end of the stream.
  check(isequal(halvik_stream(300, host, behind, 20), expected(300)), 'the records after a wait behind another client');
  % A stream that ends early or goes silent: the records received, a
  % warning that says so, and COMPLETE false.
  lastwarn('');
  [d, complete] = halvik_stream(200, host, ended, 20);
  [message, id] = lastwarn();
  check(isequal(d, expected(100)) && ~complete && strcmp(id, 'halvik_stream:ended') && ...
        ~isempty(strfind(message, 'the controller ended the stream after 100 of 200 records')), ...
        'the end of the stream, with the records before it');
  [d, complete] = halvik_stream(100, host, whole, 20);
  check(isequal(d, expected(100)) && complete, 'a whole read is complete');
  tic;
  lastwarn('');
  [d, complete] = halvik_stream(10, host, silent, 2);
  [message, id] = lastwarn();
  check(isequal(size(d), [0 4]) && ~complete && strcmp(id, 'halvik_stream:silent') && ...
        ~isempty(strfind(message, 'no record came for 2 s (0 of 10 records read)')), 'a stream that stays silent');
  check(toc < 10, 'giving up on a silent stream in time');
  printf('halvik_stream: all checks passed\n');
end

function check(ok, what)
  if ~ok
    fprintf(2, 'halvik_stream check failed: %s\n', what);
    exit(1);
  end
end
