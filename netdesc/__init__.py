"""Network descriptions and their builders: one description, two engines.

A description (plain data: dicts, lists, strings and numbers, read from TOML
or JSON or made by a generator) describes one network once. Nodes are written
"bus.conductor" (for example "b1.a", "b1.n") or "earth". engine.py turns it
into meridel.vantric objects and opendss.py into an OpenDSS script
(opendss_results.py reads OpenDSS's results back), so that the validation and
the benchmark compare the same model in both tools and the two models cannot
drift apart; pgm.py gives power-grid-model's input (its neutral folded into
the phases) and export.py a text file of the engine objects for a C++ driver.
feeders.py makes the benchmark's generated feeders; european_lv.py reads the
IEEE European LV test feeder (data/).

It sits at the top of the tree because the validation (tests/validation) and
the benchmark (bench/) both use it, and neither is an installed package: each
puts the tree's top on sys.path (tests/validation/case.py, bench/cases.py).

Complex numbers are numbers or strings: "1.5+0.2j" or, in polar form,
"230@-120" (magnitude, then angle in degrees). Matrices are lists of rows.
Units are V, A, ohm, S and VA unless a name says otherwise.

A description holds:
- v_nominal (phase-to-neutral voltage of the buses not listed in
  bus_nominal); bus_nominal and bus_angle (nominal voltage and phase shift of
  other buses), v_angle (phase shift of the buses not in bus_angle, default
  0): they are the solvers' starting point; voltage_bases (optional,
  line-to-line kV of the voltage levels); frequency (default 50);
- linecodes (optional): name -> series impedance per unit length, a matrix z
  or the sequence impedances z1 and z0 of a three-phase line whose neutral is
  implicit and earthed (the phase matrix is Zs = (2 Z1 + Z0) / 3 on the
  diagonal, Zm = (Z0 - Z1) / 3 off it), and units (OpenDSS's length unit of
  the lines that use it, "none" by default);
- elements, each with a type and a unique name:
  source (phases, neutral, voltages per phase; behind the ideal source an
  impedance z per phase, or a coupled one given by its sequence impedances z1
  and z0, or none), delta_source (phases, voltages U_ab and U_bc, z),
  line (bus1, bus2: nodes at both ends; z: series impedance matrix, or
  linecode and length; y: shunt admittance matrix, making it a pi model with
  its earth port on earth), switch (bus1, bus2, open), earthing (node, z to
  earth), load (kind power, current or admittance; connection star with
  phases and neutral, or delta with phases; values per phase or per branch in
  this engine's terms: S drawn, current relative to the voltage angle,
  admittance), transformer (vector_group such as "Dyn11", hv and lv nodes),
  single_transformer (hv and lv: two nodes each), center_transformer (hv: two
  nodes, lv: end a, end b, tap); transformers have kva, kv_hv, kv_lv,
  r_percent, x_percent, noload_percent and imag_percent (see
  engine.transformer_parameters).

Runs on both interpreters: description.py and opendss.py need NumPy only
(OpenDSS itself is imported by the caller), engine.py needs meridel.vantric.
"""
