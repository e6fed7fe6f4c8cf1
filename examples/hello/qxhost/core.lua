-- The smallest server script: the host calls the returned function with the
-- server's name and port.
return function(name, port)
  print(("%s would serve on port %d"):format(name, port))
end
