f(a, g(b)) [[ long ]] done ending functions
		end