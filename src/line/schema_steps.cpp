// The statements of each schema version (see schema_steps.h).
#include "line/schema_steps.h"

namespace vesk::line {

const std::vector<SchemaStep>& schema_steps()
{
    static const std::vector<SchemaStep> all = {
        {1,
         {
             R"sql(CREATE TABLE stations (
                name text PRIMARY KEY,
                host text NOT NULL DEFAULT '',
                app_version text NOT NULL DEFAULT '',
                first_contact timestamptz NOT NULL DEFAULT now(),
                last_contact timestamptz NOT NULL DEFAULT now(),
                waiting integer,
                mode text))sql",
             R"sql(CREATE TABLE boards (
                record_id uuid PRIMARY KEY,
                station text NOT NULL,
                slot smallint,
                board_count integer,
                mode text,
                command text,
                chip text,
                image_name text,
                image_size bigint,
                image_sha256 text,
                loader_sha256 text,
                status text NOT NULL,
                ok boolean NOT NULL,
                started timestamptz,
                ended timestamptz NOT NULL,
                elapsed_s double precision,
                adapter text,
                identity text,
                record jsonb NOT NULL,
                received timestamptz NOT NULL DEFAULT now()))sql",
             "CREATE INDEX boards_ended ON boards (ended DESC)",
             "CREATE INDEX boards_failed ON boards (ended) INCLUDE (status, station) WHERE NOT ok",
             "CREATE INDEX boards_station_ended ON boards (station, ended DESC)",
             "CREATE INDEX boards_identity ON boards (identity) WHERE identity IS NOT NULL",
             R"sql(CREATE TABLE station_hours (
                station text NOT NULL,
                hour timestamptz NOT NULL,
                boards integer NOT NULL,
                passed integer NOT NULL,
                PRIMARY KEY (station, hour)))sql",
             "CREATE INDEX station_hours_hour ON station_hours (hour)",
             // Counts only the rows the statement really inserted: a record sent twice
             // (ON CONFLICT DO NOTHING) is counted once.
             R"sql(CREATE FUNCTION vesk_count_hours() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN
                  INSERT INTO station_hours AS h (station, hour, boards, passed)
                    SELECT station, date_trunc('hour', ended AT TIME ZONE 'UTC') AT TIME ZONE 'UTC',
                           count(*), count(*) FILTER (WHERE ok)
                    FROM new_boards GROUP BY 1, 2 ORDER BY 1, 2
                  ON CONFLICT (station, hour) DO UPDATE
                    SET boards = h.boards + EXCLUDED.boards, passed = h.passed + EXCLUDED.passed;
                  RETURN NULL;
                END $$)sql",
             "CREATE TRIGGER boards_count_hours AFTER INSERT ON boards REFERENCING NEW TABLE AS new_boards "
             "FOR EACH STATEMENT EXECUTE FUNCTION vesk_count_hours()",
         }},
        {2,
         {
             // The line's identity numbers: one counter per range. Ranges never overlap,
             // so a number names its range, and two ranges can never give one number.
             R"sql(CREATE TABLE identity_ranges (
                first bigint NOT NULL,
                last bigint NOT NULL,
                next bigint NOT NULL,
                created timestamptz NOT NULL DEFAULT now(),
                PRIMARY KEY (first, last),
                CHECK (first <= last AND last < 9223372036854775807 AND next BETWEEN first AND last + 1),
                EXCLUDE USING gist (int8range(first, last, '[]') WITH &&)))sql",
             // Every block a station leased, never two over one number.
             R"sql(CREATE TABLE identity_leases (
                lease_first bigint PRIMARY KEY,
                lease_last bigint NOT NULL,
                range_first bigint NOT NULL,
                range_last bigint NOT NULL,
                station text NOT NULL,
                leased timestamptz NOT NULL DEFAULT now(),
                FOREIGN KEY (range_first, range_last) REFERENCES identity_ranges (first, last),
                CHECK (range_first <= lease_first AND lease_first <= lease_last AND lease_last <= range_last),
                EXCLUDE USING gist (int8range(lease_first, lease_last, '[]') WITH &&)))sql",
             "CREATE INDEX identity_leases_station ON identity_leases (station, leased DESC)",
             // What became of each leased number: used (its board holds it, verified), void
             // (its board failed after the bytes may have reached the flash) or lost (the
             // station stopped between taking it and its board's end).
             R"sql(CREATE TABLE identity_numbers (
                number bigint PRIMARY KEY,
                state text NOT NULL CHECK (state IN ('used', 'void', 'lost')),
                station text NOT NULL,
                reported timestamptz NOT NULL DEFAULT now()))sql",
         }},
        {3,
         {
             // Station profiles: every stored version kept, the newest one in force.
             R"sql(CREATE TABLE profiles (
                name text NOT NULL CHECK (name <> ''),
                version integer NOT NULL CHECK (version > 0),
                content text NOT NULL,
                stored timestamptz NOT NULL DEFAULT now(),
                stored_by text NOT NULL DEFAULT current_user,
                PRIMARY KEY (name, version)))sql",
         }},
        {4,
         {
             // A station instance: one station folder on one machine, known by the id it
             // made at its first start. A name belongs to one instance, so two folders
             // never merge into one station.
             R"sql(CREATE TABLE station_instances (
                instance text PRIMARY KEY CHECK (instance <> ''),
                station text NOT NULL UNIQUE CHECK (station <> ''),
                machine text NOT NULL,
                folder text NOT NULL,
                first_seen timestamptz NOT NULL DEFAULT now(),
                last_seen timestamptz NOT NULL DEFAULT now()))sql",
             // A lease belongs to one instance. Leases made before instances existed keep
             // no instance until the station that holds them names itself (it takes over
             // the leases of its name that have none); every new lease names one.
             "ALTER TABLE identity_leases ADD COLUMN instance text REFERENCES station_instances (instance)",
             "ALTER TABLE identity_leases ADD CONSTRAINT identity_leases_instance CHECK (instance IS NOT NULL) NOT VALID",
             "ALTER TABLE identity_leases ADD CONSTRAINT identity_leases_owned UNIQUE (lease_first, lease_last, instance)",
             "CREATE INDEX identity_leases_instance_first ON identity_leases (instance, lease_first)",
             // A report names the lease its number lies in and the instance that holds it:
             // a report from any other instance is refused by the key, whatever the client.
             "ALTER TABLE identity_numbers ADD COLUMN instance text, ADD COLUMN lease_first bigint, "
             "ADD COLUMN lease_last bigint",
             R"sql(UPDATE identity_numbers n SET lease_first = l.lease_first, lease_last = l.lease_last
                FROM identity_leases l WHERE n.number BETWEEN l.lease_first AND l.lease_last)sql",
             "ALTER TABLE identity_numbers ADD CONSTRAINT identity_numbers_lease FOREIGN KEY "
             "(lease_first, lease_last, instance) REFERENCES identity_leases (lease_first, lease_last, instance)",
             "ALTER TABLE identity_numbers ADD CONSTRAINT identity_numbers_owned CHECK (instance IS NOT NULL AND "
             "lease_first IS NOT NULL AND number BETWEEN lease_first AND lease_last) NOT VALID",
             // Reports the line refused (a number another instance holds, or one reported
             // already): kept for the page and the line engineer, never in identity_numbers.
             R"sql(CREATE TABLE identity_refused (
                number bigint NOT NULL,
                state text NOT NULL,
                station text NOT NULL,
                instance text NOT NULL,
                holder text,
                reason text NOT NULL,
                reported timestamptz NOT NULL DEFAULT now()))sql",
             "CREATE INDEX identity_refused_reported ON identity_refused (reported DESC)",
             // A board's number of a line range, taken from its record as it is stored: two
             // boards never hold one number of one range. Boards stored before this step
             // that share one keep their rows; each after the first is marked a clash and
             // stays out of the constraint.
             "ALTER TABLE boards ADD COLUMN identity_number bigint, ADD COLUMN identity_range bigint, "
             "ADD COLUMN identity_clash boolean NOT NULL DEFAULT false",
             R"sql(CREATE FUNCTION vesk_board_identity() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN
                  NEW.identity_number := CASE WHEN NEW.record->'identity'->>'number' ~ '^[0-9]{1,18}$'
                    THEN (NEW.record->'identity'->>'number')::bigint END;
                  NEW.identity_range := (SELECT r.first FROM identity_ranges r
                    WHERE NEW.identity_number BETWEEN r.first AND r.last);
                  RETURN NEW;
                END $$)sql",
             "CREATE TRIGGER boards_identity_number BEFORE INSERT ON boards FOR EACH ROW "
             "EXECUTE FUNCTION vesk_board_identity()",
             R"sql(UPDATE boards b SET identity_number = (b.record->'identity'->>'number')::bigint
                WHERE b.record->'identity'->>'number' ~ '^[0-9]{1,18}$')sql",
             R"sql(UPDATE boards b SET identity_range = r.first FROM identity_ranges r
                WHERE b.identity_number BETWEEN r.first AND r.last)sql",
             R"sql(UPDATE boards b SET identity_range = NULL, identity_clash = true
                WHERE b.identity_range IS NOT NULL AND EXISTS (SELECT 1 FROM boards o
                  WHERE o.identity_range = b.identity_range AND o.identity_number = b.identity_number
                    AND (o.received, o.record_id) < (b.received, b.record_id)))sql",
             "ALTER TABLE boards ADD CONSTRAINT boards_identity_once UNIQUE (identity_range, identity_number)",
         }},
        {5,
         {
             // Stations write through these functions only: each runs as the schema's owner
             // with its search_path fixed to the schema's own (set by init_schema before
             // this step), so a station's role needs no privilege on the tables it writes,
             // and a name it puts first in its own search_path changes nothing here.
             //
             // A station's role writes only under its own name: the connection's login
             // role is the station's name. The owner (the role the functions run as) and
             // a superuser, who may do anything anyway, may write under any name.
             R"sql(CREATE FUNCTION vesk_station_may_write(p_station text) RETURNS void
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                BEGIN
                  IF p_station IS NULL OR (p_station <> session_user AND session_user <> current_user
                      AND NOT coalesce((SELECT rolsuper FROM pg_roles WHERE rolname = session_user), false)) THEN
                    RAISE EXCEPTION 'role % writes as station %, not as station %', session_user, session_user,
                      coalesce(p_station, 'NULL') USING ERRCODE = 'insufficient_privilege';
                  END IF;
                END $$)sql",
             // Records of a station, each once (a record sent again is passed over); the
             // count of rows really added.
             R"sql(CREATE FUNCTION vesk_add_boards(p_station text, p_rows jsonb) RETURNS integer
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                DECLARE
                  added integer;
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  INSERT INTO boards (record_id, station, slot, board_count, mode, command, chip, image_name,
                                      image_size, image_sha256, loader_sha256, status, ok, started, ended,
                                      elapsed_s, adapter, identity, record)
                    SELECT (r->>'record_id')::uuid, p_station, (r->>'slot')::smallint, (r->>'board_count')::integer,
                           r->>'mode', r->>'command', r->>'chip', r->>'image_name', (r->>'image_size')::bigint,
                           r->>'image_sha256', r->>'loader_sha256', r->>'status', (r->>'ok')::boolean,
                           (r->>'start')::timestamptz, (r->>'end')::timestamptz, (r->>'elapsed_s')::double precision,
                           r->>'adapter', r->>'identity', r->'record'
                    FROM jsonb_array_elements(p_rows) AS r
                  ON CONFLICT (record_id) DO NOTHING;
                  GET DIAGNOSTICS added = ROW_COUNT;
                  -- A record sent again (a commit whose answer was lost) is the row already
                  -- there. A row under its id with other content is another record, or one
                  -- edited since: refused, never dropped without a word.
                  IF EXISTS (SELECT 1 FROM jsonb_array_elements(p_rows) AS r
                             JOIN boards b ON b.record_id = (r->>'record_id')::uuid
                             WHERE b.record IS DISTINCT FROM r->'record' OR b.station IS DISTINCT FROM p_station) THEN
                    RAISE EXCEPTION 'a record of this id is already in the line database with other content'
                      USING ERRCODE = 'unique_violation';
                  END IF;
                  RETURN added;
                END $$)sql",
             // A station's own row: its host, version, records waiting and mode.
             R"sql(CREATE FUNCTION vesk_station_contact(p_station text, p_host text, p_app_version text,
                                                     p_waiting bigint, p_mode text) RETURNS void
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  INSERT INTO stations AS s (name, host, app_version, last_contact, waiting, mode)
                    VALUES (p_station, p_host, p_app_version, now(), p_waiting, p_mode)
                  ON CONFLICT (name) DO UPDATE SET host = EXCLUDED.host, app_version = EXCLUDED.app_version,
                    last_contact = now(), waiting = EXCLUDED.waiting, mode = EXCLUDED.mode;
                END $$)sql",
             // A station instance under its name (see identity_lease.h): nothing when the
             // name is free or this instance's, which is then stored and takes the leases
             // of its name that have no instance; otherwise the instance that holds it, and
             // nothing changes. A station's role renames only an instance of its own name.
             R"sql(CREATE FUNCTION vesk_claim_instance(p_station text, p_instance text, p_machine text,
                                                    p_folder text)
                RETURNS TABLE (holder_instance text, holder_machine text, holder_folder text)
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  RETURN QUERY SELECT i.instance, i.machine, i.folder FROM station_instances i
                    WHERE i.station = p_station AND i.instance <> p_instance;
                  IF FOUND THEN
                    RETURN;
                  END IF;
                  IF EXISTS (SELECT 1 FROM station_instances i WHERE i.instance = p_instance AND i.station <> p_station)
                     AND session_user <> current_user
                     AND NOT coalesce((SELECT rolsuper FROM pg_roles WHERE rolname = session_user), false) THEN
                    RAISE EXCEPTION 'station instance % belongs to another station: role % cannot take it',
                      p_instance, session_user USING ERRCODE = 'insufficient_privilege';
                  END IF;
                  INSERT INTO station_instances AS i (instance, station, machine, folder)
                    VALUES (p_instance, p_station, p_machine, p_folder)
                  ON CONFLICT (instance) DO UPDATE SET station = EXCLUDED.station, machine = EXCLUDED.machine,
                    folder = EXCLUDED.folder, last_seen = now();
                  UPDATE identity_leases l SET instance = p_instance WHERE l.instance IS NULL AND l.station = p_station;
                END $$)sql",
             // What became of numbers an instance took: `p_mine` (n, s, f, l: the number,
             // its state and the lease it lies in) go to identity_numbers, whose key refuses
             // any number outside the instance's own leases; `p_refused` (n, s, h, r) is
             // kept in identity_refused.
             R"sql(CREATE FUNCTION vesk_report_numbers(p_station text, p_instance text, p_mine jsonb,
                                                    p_refused jsonb) RETURNS void
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  IF NOT EXISTS (SELECT 1 FROM station_instances i WHERE i.instance = p_instance
                                 AND i.station = p_station) THEN
                    RAISE EXCEPTION 'station instance % is not station %''s', p_instance, p_station
                      USING ERRCODE = 'insufficient_privilege';
                  END IF;
                  INSERT INTO identity_numbers (number, state, station, instance, lease_first, lease_last)
                    SELECT (r->>'n')::bigint, r->>'s', p_station, p_instance, (r->>'f')::bigint, (r->>'l')::bigint
                    FROM jsonb_array_elements(p_mine) AS r;
                  INSERT INTO identity_refused (number, state, station, instance, holder, reason)
                    SELECT (r->>'n')::bigint, r->>'s', p_station, p_instance, nullif(r->>'h', ''), r->>'r'
                    FROM jsonb_array_elements(p_refused) AS r;
                END $$)sql",
             // The next block of at most p_count numbers of range p_first..p_last for an
             // instance of a station (the range made when it is new); no row when the range
             // is used up. The counter only ever moves forward, by the block it hands out.
             R"sql(CREATE FUNCTION vesk_lease_block(p_station text, p_instance text, p_first bigint, p_last bigint,
                                                 p_count bigint)
                RETURNS TABLE (block_first bigint, block_last bigint)
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                DECLARE
                  from_n bigint;
                  to_n bigint;
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  IF NOT EXISTS (SELECT 1 FROM station_instances i WHERE i.instance = p_instance
                                 AND i.station = p_station) THEN
                    RAISE EXCEPTION 'station instance % is not station %''s', p_instance, p_station
                      USING ERRCODE = 'insufficient_privilege';
                  END IF;
                  IF p_count IS NULL OR p_count < 1 THEN
                    RAISE EXCEPTION 'a block of % numbers', coalesce(p_count::text, 'NULL')
                      USING ERRCODE = 'invalid_parameter_value';
                  END IF;
                  INSERT INTO identity_ranges (first, last, next) VALUES (p_first, p_last, p_first)
                    ON CONFLICT (first, last) DO NOTHING;
                  SELECT r.next INTO from_n FROM identity_ranges r WHERE r.first = p_first AND r.last = p_last
                    FOR UPDATE;
                  IF from_n > p_last THEN
                    RETURN;
                  END IF;
                  to_n := least(p_last, from_n + (p_count - 1));
                  UPDATE identity_ranges r SET next = to_n + 1 WHERE r.first = p_first AND r.last = p_last;
                  INSERT INTO identity_leases (lease_first, lease_last, range_first, range_last, station, instance)
                    VALUES (from_n, to_n, p_first, p_last, p_station, p_instance);
                  block_first := from_n;
                  block_last := to_n;
                  RETURN NEXT;
                END $$)sql",
             // Nobody but the roles init_schema names may call them.
             "REVOKE ALL ON FUNCTION vesk_station_may_write(text) FROM PUBLIC",
             "REVOKE ALL ON FUNCTION vesk_add_boards(text, jsonb) FROM PUBLIC",
             "REVOKE ALL ON FUNCTION vesk_station_contact(text, text, text, bigint, text) FROM PUBLIC",
             "REVOKE ALL ON FUNCTION vesk_claim_instance(text, text, text, text) FROM PUBLIC",
             "REVOKE ALL ON FUNCTION vesk_report_numbers(text, text, jsonb, jsonb) FROM PUBLIC",
             "REVOKE ALL ON FUNCTION vesk_lease_block(text, text, bigint, bigint, bigint) FROM PUBLIC",
         }},
        {6,
         {
             // Who made each board and under what order, and the record line as written:
             // the digest of a station's line is what its next record names (see
             // records/record_chain.h), so the line itself is kept, byte for byte.
             // `arrived` orders a station's rows as its sync sent them.
             "ALTER TABLE boards ADD COLUMN operator text, ADD COLUMN work_order text, ADD COLUMN lot text, "
             "ADD COLUMN fields jsonb, ADD COLUMN line text, ADD COLUMN prev_sha256 text, "
             "ADD COLUMN arrived bigint GENERATED ALWAYS AS IDENTITY",
             "CREATE INDEX boards_station_arrived ON boards (station, arrived)",
             "CREATE INDEX boards_lot ON boards (lot, ended DESC) WHERE lot IS NOT NULL",
             "CREATE INDEX boards_work_order ON boards (work_order, ended DESC) WHERE work_order IS NOT NULL",
             "CREATE INDEX boards_image ON boards (image_sha256, ended DESC) WHERE image_sha256 IS NOT NULL",
             // Each station's chain as the database saw it arrive: the digest of the last
             // line it took (so an edit or removal of the last row is found too) and
             // whether a chained record came yet; written by vesk_add_boards only.
             R"sql(CREATE TABLE chain_heads (
                station text PRIMARY KEY,
                head text,
                record_id uuid,
                chained boolean NOT NULL DEFAULT false,
                updated timestamptz NOT NULL DEFAULT now()))sql",
             // Every row that arrived out of its station's chain: kept (a record is the
             // board's record, chained or not) and noted here for the page and the line
             // engineer. `kind`: not_previous (its prev_sha256 names another line than the
             // station's last), restarted (a second "start"), unchained (no digest after
             // chained records), content (its line disagrees with its row).
             R"sql(CREATE TABLE chain_breaks (
                station text NOT NULL,
                record_id uuid NOT NULL,
                found timestamptz NOT NULL DEFAULT now(),
                kind text NOT NULL CHECK (kind IN ('not_previous', 'restarted', 'unchained', 'content'))))sql",
             "CREATE INDEX chain_breaks_station ON chain_breaks (station, found)",
             R"sql(CREATE OR REPLACE FUNCTION vesk_add_boards(p_station text, p_rows jsonb) RETURNS integer
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                DECLARE
                  added integer;
                  before bigint;
                  ch chain_heads%ROWTYPE;
                  nb record;
                  lj jsonb;
                  lineless boolean;
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  -- The station's chain head, held until the commit: its rows arrive one
                  -- batch at a time.
                  INSERT INTO chain_heads (station) VALUES (p_station) ON CONFLICT (station) DO NOTHING;
                  SELECT * INTO ch FROM chain_heads c WHERE c.station = p_station FOR UPDATE;
                  SELECT coalesce(max(arrived), 0) INTO before FROM boards WHERE station = p_station;
                  lineless := coalesce((SELECT o.line IS NULL FROM boards o WHERE o.station = p_station
                                        AND o.arrived = before), false);
                  INSERT INTO boards (record_id, station, slot, board_count, mode, command, chip, image_name,
                                      image_size, image_sha256, loader_sha256, status, ok, started, ended,
                                      elapsed_s, adapter, identity, record, operator, work_order, lot, fields,
                                      line, prev_sha256)
                    SELECT (r->>'record_id')::uuid, p_station, (r->>'slot')::smallint, (r->>'board_count')::integer,
                           r->>'mode', r->>'command', r->>'chip', r->>'image_name', (r->>'image_size')::bigint,
                           r->>'image_sha256', r->>'loader_sha256', r->>'status', (r->>'ok')::boolean,
                           (r->>'start')::timestamptz, (r->>'end')::timestamptz, (r->>'elapsed_s')::double precision,
                           r->>'adapter', r->>'identity', r->'record', r->'record'->>'operator',
                           r->'record'->>'work_order', r->'record'->>'lot', r->'record'->'fields', r->>'line',
                           r->'record'->>'prev_sha256'
                    FROM jsonb_array_elements(p_rows) WITH ORDINALITY AS e (r, i)
                    ORDER BY i
                  ON CONFLICT (record_id) DO NOTHING;
                  GET DIAGNOSTICS added = ROW_COUNT;
                  -- A record sent again (a commit whose answer was lost) is the row already
                  -- there. A row under its id with other content is another record, or one
                  -- edited since: refused, never dropped without a word.
                  IF EXISTS (SELECT 1 FROM jsonb_array_elements(p_rows) AS r
                             JOIN boards b ON b.record_id = (r->>'record_id')::uuid
                             WHERE b.record IS DISTINCT FROM r->'record' OR b.station IS DISTINCT FROM p_station
                                OR (b.line IS NOT NULL AND b.line IS DISTINCT FROM r->>'line')) THEN
                    RAISE EXCEPTION 'a record of this id is already in the line database with other content'
                      USING ERRCODE = 'unique_violation';
                  END IF;
                  IF added = 0 THEN
                    RETURN 0;
                  END IF;
                  -- Each new row against the chain as it stands (see records/record_chain.h):
                  -- a row out of it is kept and noted in chain_breaks.
                  FOR nb IN SELECT n.record_id, n.line, n.prev_sha256, n.record, n.status, n.ok, n.operator,
                                  n.work_order, n.lot, n.fields, n.image_sha256
                           FROM boards n WHERE n.station = p_station AND n.arrived > before ORDER BY n.arrived LOOP
                    IF nb.line IS NULL OR nb.prev_sha256 IS NULL THEN
                      IF ch.chained THEN
                        INSERT INTO chain_breaks (station, record_id, kind) VALUES (p_station, nb.record_id, 'unchained');
                      END IF;
                    ELSIF nb.prev_sha256 = 'start' THEN
                      IF ch.chained THEN
                        INSERT INTO chain_breaks (station, record_id, kind) VALUES (p_station, nb.record_id, 'restarted');
                      END IF;
                      ch.chained := true;
                    ELSE
                      -- The first chained record after rows kept without their line (stored
                      -- before records were chained) may name the last of them, which
                      -- cannot be checked here.
                      IF ch.head IS DISTINCT FROM nb.prev_sha256 AND (ch.chained OR NOT lineless) THEN
                        INSERT INTO chain_breaks (station, record_id, kind)
                          VALUES (p_station, nb.record_id, 'not_previous');
                      END IF;
                      ch.chained := true;
                    END IF;
                    IF nb.line IS NOT NULL THEN
                      -- The line is the record as written: its row says what it says.
                      lj := nb.line::jsonb;
                      IF (lj - 'record_id') IS DISTINCT FROM (nb.record - 'record_id')
                         OR (lj ? 'record_id' AND btrim(lower(lj->>'record_id'), '{}') IS DISTINCT FROM nb.record_id::text)
                         OR (coalesce(lj->>'station', '') <> '' AND lj->>'station' IS DISTINCT FROM p_station)
                         OR nb.status IS DISTINCT FROM lj->>'status' OR to_jsonb(nb.ok) IS DISTINCT FROM lj->'ok'
                         OR nb.operator IS DISTINCT FROM lj->>'operator' OR nb.work_order IS DISTINCT FROM lj->>'work_order'
                         OR nb.lot IS DISTINCT FROM lj->>'lot' OR nb.fields IS DISTINCT FROM lj->'fields'
                         OR nb.prev_sha256 IS DISTINCT FROM lj->>'prev_sha256'
                         OR nb.image_sha256 IS DISTINCT FROM lj->'image'->>'sha256' THEN
                        INSERT INTO chain_breaks (station, record_id, kind) VALUES (p_station, nb.record_id, 'content');
                      END IF;
                    END IF;
                    ch.head := CASE WHEN nb.line IS NULL THEN NULL
                                   ELSE encode(sha256(convert_to(nb.line, 'UTF8')), 'hex') END;
                    ch.record_id := nb.record_id;
                    lineless := nb.line IS NULL;
                  END LOOP;
                  UPDATE chain_heads c SET head = ch.head, record_id = ch.record_id, chained = ch.chained, updated = now()
                    WHERE c.station = p_station;
                  RETURN added;
                END $$)sql",
             // The station's chain head as the database holds it, for its sync: the digest
             // of the last line it took (nothing before any) and whether a chained record
             // came yet.
             R"sql(CREATE FUNCTION vesk_chain_head(p_station text, OUT head text, OUT chained boolean)
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  SELECT c.head, c.chained INTO head, chained FROM chain_heads c WHERE c.station = p_station;
                  chained := coalesce(chained, false);
                END $$)sql",
             "REVOKE ALL ON FUNCTION vesk_chain_head(text) FROM PUBLIC",
             // How many of the records `p_ids` the database holds as the lines whose
             // digests `p_sha256` (SHA-256 hex, pair by pair) give: a station removes an old
             // record file of its own only when every line in it is here. A row of the id
             // with another line (a record refused for its content) or without its line
             // (stored before lines were kept) holds no line of the file.
             R"sql(CREATE FUNCTION vesk_records_held(p_station text, p_ids uuid[], p_sha256 text[]) RETURNS bigint
                LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
                BEGIN
                  PERFORM vesk_station_may_write(p_station);
                  RETURN (SELECT count(*) FROM (SELECT DISTINCT h.id, h.digest
                                                FROM unnest(p_ids, p_sha256) AS h (id, digest)) h
                          JOIN boards b ON b.record_id = h.id
                          WHERE b.line IS NOT NULL
                            AND encode(sha256(convert_to(b.line, 'UTF8')), 'hex') = lower(h.digest));
                END $$)sql",
             "REVOKE ALL ON FUNCTION vesk_records_held(text, uuid[], text[]) FROM PUBLIC",
         }},
    };
    return all;
}

} // namespace vesk::line
