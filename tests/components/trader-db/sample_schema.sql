-- A sample of what an operator configures behind the trader: an inbox the GET thread
-- drains, an outbox the PUT thread fills, and the session statements.
CREATE TABLE inbox (id serial PRIMARY KEY, scheduler text NOT NULL, body text NOT NULL,
                    taken boolean NOT NULL DEFAULT false);
CREATE TABLE outbox (id serial PRIMARY KEY, scheduler text NOT NULL, ids int[] NOT NULL,
                     vals text[] NOT NULL);
CREATE TABLE sessions (scheduler text, side int, event text);

CREATE FUNCTION db_init(s text, side int) RETURNS int LANGUAGE sql AS $$
  INSERT INTO sessions VALUES (s, side, 'start'); SELECT 0 $$;
CREATE FUNCTION db_term(s text, side int) RETURNS int LANGUAGE sql AS $$
  INSERT INTO sessions VALUES (s, side, 'end'); SELECT 0 $$;
CREATE FUNCTION db_get(s text, OUT n int, OUT texts text[]) LANGUAGE sql AS $$
  WITH t AS (UPDATE inbox SET taken = true
             WHERE id IN (SELECT id FROM inbox WHERE scheduler = s AND NOT taken
                          ORDER BY id LIMIT 256)
             RETURNING id, body)
  SELECT count(*)::int, coalesce(array_agg(body ORDER BY id), '{}') FROM t $$;
CREATE FUNCTION db_put(s text, ids int[], vals text[], OUT status int, OUT unused int)
  LANGUAGE sql AS $$
  INSERT INTO outbox (scheduler, ids, vals) VALUES (s, ids, vals); SELECT 0, 0 $$;
CREATE FUNCTION db_alive(s text, ids int[], vals text[]) RETURNS int LANGUAGE sql AS $$
  SELECT 0 $$;
