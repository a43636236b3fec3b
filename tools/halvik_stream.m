function data = halvik_stream(count, host, port)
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
%   read from another address.
%
%   Each record is 32 bytes: four IEEE 754 doubles, least significant byte
%   first, sent back to back from the start of the connection. The controller
%   serves one client at a time and sends only records produced after the
%   client connected. A client that reads too slowly loses records without
%   notice; read in large counts (or from a loop that keeps up) to avoid gaps.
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
  if ~isscalar(count) || count < 1 || count ~= fix(count)
    error('halvik_stream: COUNT must be a positive whole number of records');
  end

  recordBytes = 32;
  t = tcpclient(host, port);  % closed when the function returns or fails
  raw = zeros(count * recordBytes, 1, 'uint8');
  have = 0;
  while have < numel(raw)
    chunk = read(t, numel(raw) - have, 'uint8');
    if isempty(chunk)
      error('halvik_stream: the controller ended the stream after %d of %d records', ...
            floor(have / recordBytes), count);
    end
    raw(have + 1 : have + numel(chunk)) = chunk(:);
    have = have + numel(chunk);
  end

  % typecast reads the host's byte order; the stream is little-endian.
  values = typecast(raw, 'double');
  [~, ~, endian] = computer();
  if endian == 'B'
    values = swapbytes(values);
  end
  data = reshape(values, 4, count)';
end
