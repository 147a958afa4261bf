-- a comment
function add(a, b)
	if a then
		return (a + b)
	else
		return 0
	end
end
