function [data, complete] = halvik_stream(count, host, port, patience)
% HALVIK_STREAM  Read records of the Halvik controller's signal stream.
%
%   DATA = HALVIK_STREAM(COUNT) connects to the controller's stream at
%   127.0.0.1:3100, reads COUNT records and returns them as a COUNT-by-4
%   matrix, one row per control cycle (800 per second), in the order sent:
%
%     column 1  aCmd         hand acceleration command, rad/s^2
%     column 2  genMomentum  generalised momentum of the balance law
%     column 3  pos          hand position, rad
%     column 4  phi          object angle on the hand, rad
%
%   DATA = HALVIK_STREAM(COUNT, HOST) and HALVIK_STREAM(COUNT, HOST, PORT)
%   read from another address. HALVIK_STREAM(COUNT, HOST, PORT, PATIENCE)
%   gives up when no byte has come for PATIENCE seconds (default Inf: wait
%   as long as it takes; Ctrl-C stops).
%
%   [DATA, COMPLETE] = HALVIK_STREAM(...) also says whether all COUNT
%   records came. When the controller ends the stream first (a fatal stop)
%   or the patience runs out, DATA holds the whole records received, fewer
%   rows than COUNT, a warning says so (identifier halvik_stream:ended or
%   halvik_stream:silent) and COMPLETE is false.
%
%   Each record is 32 bytes: four IEEE 754 doubles, least significant byte
%   first, sent back to back from the start of the connection. The controller
%   serves one client at a time and sends only records produced after the
%   client connected: a client that connects while another reads waits,
%   connected but sent nothing, until the other has gone. That wait is not the
%   end of the stream; the end is the controller closing the connection. A
%   client that reads too slowly loses records without notice; read in large
%   counts (or from a loop that keeps up) to avoid gaps.
%
%   The bytes are read in chunks of what has come (at most 64 KiB), each read
%   waiting at most a second, so that a long read neither blocks without end
%   nor asks for megabytes at once.
%
%   Uses tcpclient (MATLAB R2019b or later; Octave with the instrument-control
%   package, loaded with "pkg load instrument-control").
%
%   Example: ten seconds of the stream, phi against time
%     d = halvik_stream(8000);
%     t = (0:size(d, 1) - 1)' / 800;
%     plot(t, d(:, 4)); xlabel('time [s]'); ylabel('phi [rad]');

  if nargin < 2 || isempty(host)
    host = '127.0.0.1';
  end
  if nargin < 3 || isempty(port)
    port = 3100;
  end
  if nargin < 4 || isempty(patience)
    patience = Inf;
  end
  if ~isscalar(count) || count < 1 || count ~= fix(count)
    error('halvik_stream: COUNT must be a positive whole number of records');
  end

  recordBytes = 32;
  chunkBytes = 65536;   % 2048 records, 2.56 s of the stream
  readTimeout = 1;      % seconds one read waits for its bytes
  t = tcpclient(host, port, 'Timeout', readTimeout);  % closed when the function returns or fails
  raw = zeros(count * recordBytes, 1, 'uint8');
  have = 0;
  quiet = 0;            % seconds since the last byte came
  told = false;
  while have < numel(raw)
    % Only what has come is asked for, at most a chunk: a read that asks
    % for more than the controller sends before it closes fails and takes
    % the bytes it had with it. With nothing there, a read of one byte waits
    % for the next.
    n = min([t.NumBytesAvailable, chunkBytes, numel(raw) - have]);
    try
      chunk = read(t, max(n, 1), 'uint8');
    catch
      % The connection is gone: the controller ended the stream.
      warning('halvik_stream:ended', ...
              'halvik_stream: the controller ended the stream after %d of %d records; returning those', ...
              floor(have / recordBytes), count);
      break;
    end
    if isempty(chunk)
      quiet = quiet + readTimeout;
      if quiet >= patience
        warning('halvik_stream:silent', ...
                'halvik_stream: no record came for %g s (%d of %d records read); returning those', ...
                patience, floor(have / recordBytes), count);
        break;
      end
      if have == 0 && ~told
        fprintf('halvik_stream: connected, waiting for the stream (another client may be reading it)\n');
        told = true;
      end
      continue;
    end
    quiet = 0;
    raw(have + 1 : have + numel(chunk)) = chunk(:);
    have = have + numel(chunk);
  end

  % A record cut short by the end is left out.
  whole = floor(have / recordBytes);
  complete = whole == count;
  % typecast reads the host's byte order; the stream is little-endian.
  values = typecast(raw(1 : whole * recordBytes), 'double');
  [~, ~, endian] = computer();
  if endian == 'B'
    values = swapbytes(values);
  end
  data = reshape(values, 4, whole)';
end
