% Every variable of a MAT file as Octave loads it, one line each:
%   NAME CLASS ROWS COLUMNS HEX
% HEX: the bytes of its values in memory (little-endian), column by column;
% for a text, its characters as Octave holds them (UTF-8). A struct's fields
% are named STRUCT.FIELD.
function dump_mat(file)
  dump_fields(load(file), '');
end

function dump_fields(s, prefix)
  names = fieldnames(s);
  for i = 1:numel(names)
    v = s.(names{i});
    name = [prefix names{i}];
    if isstruct(v)
      dump_fields(v, [name '.']);
    elseif ischar(v)
      printf('%s char %d %d %s\n', name, rows(v), columns(v), sprintf('%02x', uint8(v)));
    else
      printf('%s %s %d %d %s\n', name, class(v), rows(v), columns(v), sprintf('%02x', typecast(v(:), 'uint8')));
    end
  end
end
