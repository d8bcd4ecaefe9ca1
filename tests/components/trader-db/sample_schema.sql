-- A sample of what an operator configures behind the trader: an inbox the GET thread
-- drains, an outbox the PUT thread fills, and the session statements.
--
-- The database is the FIX session engine: it numbers every message it sends (db_send) and
-- sees every message the client sends (db_put). So it alone can answer a client message of
-- a kind it does not know, with a session Reject (373=11) numbered in its own sequence.
CREATE TABLE inbox (id serial PRIMARY KEY, scheduler text NOT NULL, body text NOT NULL,
                    taken boolean NOT NULL DEFAULT false);
CREATE TABLE outbox (id serial PRIMARY KEY, scheduler text NOT NULL, ids int[] NOT NULL,
                     vals text[] NOT NULL);
CREATE TABLE sessions (scheduler text, side int, event text);
-- The last MsgSeqNum the session sent, per scheduler.
CREATE TABLE sent (scheduler text PRIMARY KEY, last_seq int NOT NULL);
-- The MsgTypes of FIX 4.4 and the system's own.
CREATE TABLE msg_types (msg_type text PRIMARY KEY);
INSERT INTO msg_types
  SELECT unnest(string_to_array(
    '0 1 2 3 4 5 6 7 8 9 A B C D E F G H J K L M N P Q R S T V W X Y Z '
    'a b c d e f g h i j k l m n o p q r s t u v w x y z '
    'AA AB AC AD AE AF AG AH AI AJ AK AL AM AN AO AP AQ AR AS AT AU AV AW AX AY AZ '
    'BA BB BC BD BE BF BG BH DC DT DB', ' '));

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

-- Sends a message of the session: headed, numbered next, and queued for the GET statement.
-- `body` holds the fields after the header, each ended by SOH.
CREATE FUNCTION db_send(s text, sender text, target text, msg_type text, body text)
  RETURNS int LANGUAGE plpgsql AS $$
DECLARE
  seq int;
BEGIN
  INSERT INTO sent VALUES (s, 1)
    ON CONFLICT (scheduler) DO UPDATE SET last_seq = sent.last_seq + 1
    RETURNING last_seq INTO seq;
  INSERT INTO inbox (scheduler, body) VALUES (s,
    '35=' || msg_type || chr(1) || '49=' || sender || chr(1) || '56=' || target || chr(1) ||
    '34=' || seq || chr(1) ||
    '52=' || to_char(now() AT TIME ZONE 'utc', 'YYYYMMDD-HH24:MI:SS.MS') || chr(1) || body);
  RETURN seq;
END $$;

-- Stores what the client sent; a MsgType the session does not know is answered with a
-- session Reject (Invalid MsgType) naming the message's number and type.
CREATE FUNCTION db_put(s text, ids int[], vals text[], OUT status int, OUT unused int)
  LANGUAGE plpgsql AS $$
DECLARE
  kind text := vals[array_position(ids, 35)];
BEGIN
  INSERT INTO outbox (scheduler, ids, vals) VALUES (s, ids, vals);
  IF kind IS NOT NULL AND NOT EXISTS (SELECT 1 FROM msg_types WHERE msg_type = kind) THEN
    PERFORM db_send(s, vals[array_position(ids, 56)], vals[array_position(ids, 49)], '3',
      '45=' || coalesce(vals[array_position(ids, 34)], '0') || chr(1) ||
      '372=' || kind || chr(1) || '373=11' || chr(1) || '58=Invalid MsgType' || chr(1));
  END IF;
  status := 0;
  unused := 0;
END $$;
CREATE FUNCTION db_alive(s text, ids int[], vals text[]) RETURNS int LANGUAGE sql AS $$
  SELECT 0 $$;
